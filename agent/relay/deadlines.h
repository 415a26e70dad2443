// Coarse deadlines for the relay's two waits (a request's header from the
// agent, the reply's header from the central server). One ticking timer per
// worker checks every waiting connection four times a second, instead of a
// timer set and cancelled around every read: that costs two system calls per
// request on the hot path. The same tick notices an agent that hung up while
// its exchange waits for the central server.
//
// Entries live in the waiting coroutine's frame and link themselves into the
// worker's list; only the worker's thread touches them.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace de::relay {

struct deadlineList;

struct deadlineEntry {
  deadlineEntry(deadlineList& list, std::chrono::steady_clock::duration limit,
                boost::asio::ip::tcp::socket& waiting, boost::asio::ip::tcp::socket* agent);
  ~deadlineEntry();
  deadlineEntry(const deadlineEntry&) = delete;
  deadlineEntry& operator=(const deadlineEntry&) = delete;

  deadlineList& list;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point started;
  boost::asio::ip::tcp::socket& waiting;  // its pending read is cancelled at the deadline
  boost::asio::ip::tcp::socket* agent;    // checked for a hang-up meanwhile, or null
  bool expired = false;
  bool agentGone = false;
  deadlineEntry* prev = nullptr;
  deadlineEntry* next = nullptr;
};

// Outlives its worker's event loop (waiting coroutines unlink their entries
// when the loop is torn down); the timer, which must go before the loop, is
// set up and dropped by the worker.
struct deadlineList {
  deadlineEntry* head = nullptr;
  std::optional<boost::asio::steady_timer> tick;
  bool ticking = false;
};

}  // namespace de::relay
