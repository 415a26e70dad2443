// Time limits that all have the same length, kept by one timer per queue
// rather than one per connection: entries join at the back, so the front
// always expires first, and arming a limit is a list insertion instead of a
// timer operation (and at times a system call) for every request.
//
// When an entry's time is up its socket's pending operations are cancelled
// and `fired` is set, so the waiting code can tell the limit from other
// failures.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

namespace de::relay {

struct timedEntry
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  std::chrono::steady_clock::time_point since;
  boost::asio::ip::tcp::socket* sock = nullptr;
  bool fired = false;
};

struct timedQueue {
  timedQueue(boost::asio::io_context& ctx, std::chrono::steady_clock::duration limit)
      : limit(limit), timer(ctx) {}
  std::chrono::steady_clock::duration limit;
  boost::intrusive::list<timedEntry, boost::intrusive::constant_time_size<false>> entries;
  boost::asio::steady_timer timer;
  bool armed = false;
};

// Starts the limit for sock from now; leaving the queue (unlink, or the
// entry going away) stops it.
void enqueue(timedQueue& q, timedEntry& e, boost::asio::ip::tcp::socket& sock);

}  // namespace de::relay
