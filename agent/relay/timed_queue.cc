#include "agent/relay/timed_queue.h"

namespace de::relay {

namespace {

void arm(timedQueue& q) {
  if (q.armed || q.entries.empty()) return;
  q.armed = true;
  q.timer.expires_at(q.entries.front().since + q.limit);
  q.timer.async_wait([&q](boost::system::error_code ec) {
    q.armed = false;
    if (ec) return;
    auto now = std::chrono::steady_clock::now();
    while (!q.entries.empty() && now - q.entries.front().since >= q.limit) {
      timedEntry& e = q.entries.front();
      e.unlink();
      e.fired = true;
      boost::system::error_code ignored;
      e.sock->cancel(ignored);
    }
    arm(q);
  });
}

}  // namespace

void enqueue(timedQueue& q, timedEntry& e, boost::asio::ip::tcp::socket& sock) {
  e.unlink();
  e.since = std::chrono::steady_clock::now();
  e.sock = &sock;
  e.fired = false;
  q.entries.push_back(e);
  arm(q);
}

}  // namespace de::relay
