#include "agent/relay/deadlines.h"

namespace de::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);

// True when the agent's side reads as closed: end of stream or an error.
// Pending bytes (a pipelined request) mean it is still there.
bool hungUp(tcp::socket& s) {
  char byte;
  error_code ec;
  size_t n = s.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  return n == 0 || ec;
}

void arm(deadlineList& list);

void check(deadlineList& list) {
  auto now = std::chrono::steady_clock::now();
  for (deadlineEntry* e = list.head; e; e = e->next) {
    if (e->expired || e->agentGone) continue;
    error_code ignored;
    if (now >= e->deadline) {
      e->expired = true;
      e->waiting.cancel(ignored);
    } else if (e->agent && now - e->started >= kTick && hungUp(*e->agent)) {
      e->agentGone = true;
      e->waiting.cancel(ignored);
    }
  }
}

void arm(deadlineList& list) {
  if (list.ticking || !list.head || !list.tick) return;
  list.ticking = true;
  list.tick->expires_after(kTick);
  list.tick->async_wait([&list](error_code ec) {
    list.ticking = false;
    if (ec) return;
    check(list);
    arm(list);
  });
}

}  // namespace

deadlineEntry::deadlineEntry(deadlineList& list, std::chrono::steady_clock::duration limit,
                             tcp::socket& waiting, tcp::socket* agent)
    : list(list),
      deadline(std::chrono::steady_clock::now() + limit),
      started(std::chrono::steady_clock::now()),
      waiting(waiting),
      agent(agent) {
  next = list.head;
  if (next) next->prev = this;
  list.head = this;
  arm(list);
}

deadlineEntry::~deadlineEntry() {
  if (prev) {
    prev->next = next;
  } else {
    list.head = next;
  }
  if (next) next->prev = prev;
}

}  // namespace de::relay
