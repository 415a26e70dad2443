// Connections to the central server: opening one (TCP, then TLS for https
// with the system's roots and a host-name check unless verification is off)
// and the per-thread pool of idle ones kept for reuse.
//
// A pool belongs to one I/O thread and is only touched from it; the relay's
// 64 idle connections are a budget the threads' pools draw on together, so
// a thread that happens to be busier may keep more of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "agent/common/error.h"
#include "agent/common/url.h"
#include "agent/relay/buffer_pool.h"

namespace de::relay {

using tlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

inline constexpr auto kIdleLimit = std::chrono::seconds(90);
inline constexpr size_t kIdleTotal = 64;

struct upstreamConn {
  upstreamConn() = default;
  upstreamConn(const upstreamConn&) = delete;
  upstreamConn& operator=(const upstreamConn&) = delete;
  ~upstreamConn();

  // Exactly one of the two is set, by the central URL's scheme.
  std::optional<boost::beast::tcp_stream> plain;
  std::optional<tlsStream> tls;
  flatBuffer in;  // reply bytes read ahead of the parser
  std::chrono::steady_clock::time_point idleSince;
  size_t* heldCount = nullptr;  // set while an exchange holds it

  boost::beast::tcp_stream& lowest() { return plain ? *plain : tls->next_layer(); }
};

// How many connections all pools hold idle together.
struct idleBudget {
  std::atomic<size_t> used{0};
  size_t limit = kIdleTotal;
};

// A request waiting a moment for a connection to come back.
struct poolWaiter {
  boost::asio::steady_timer timer;
  std::unique_ptr<upstreamConn> conn;  // handed over by parkIdle
};

struct upstreamPool {
  // `out` outlives the event loop, whose coroutines may still hold
  // connections when it goes.
  upstreamPool(const boost::asio::any_io_executor& ex, idleBudget& budget, size_t& out)
      : budget(budget), out(out), sweep(ex) {}
  idleBudget& budget;
  size_t& out;                                     // connections exchanges hold
  std::deque<std::unique_ptr<upstreamConn>> idle;  // oldest first
  boost::asio::steady_timer sweep;                 // closes connections idle too long
  bool sweeping = false;
  std::deque<poolWaiter*> waiters;  // first come, first served
};

// What the relay knows about the central server, shared read-only.
struct upstreamTarget {
  urlParts url;
  // For https. SSL_CTX is safe to share; streams need it non-const.
  mutable std::optional<boost::asio::ssl::context> tls;
  bool insecure = false;
};

// The TLS settings for a central server: system roots, and no verification
// at all when insecure.
void setupTls(upstreamTarget& t);

// The most recently parked connection, or null. One the central server has
// closed meanwhile is skipped; without probe, a connection parked a moment
// ago is taken unchecked, and the caller must be able to send its request
// again should it turn out dead.
std::unique_ptr<upstreamConn> takeIdle(upstreamPool& pool, bool probe);
// Counts a freshly opened connection as held by an exchange.
void checkOut(upstreamPool& pool, upstreamConn& conn);
// Waits up to `patience` for a connection an exchange gives back, and returns
// it; null when none came in time, or at once when no exchange holds one.
// With probe, one the server closed right after its reply is not returned.
boost::asio::awaitable<std::unique_ptr<upstreamConn>> awaitReturned(
    upstreamPool& pool, std::chrono::steady_clock::duration patience, bool probe);
// Parks a connection whose last exchange ended cleanly, or hands it to a
// waiting request. When the budget is
// spent, this pool's oldest goes instead, or the connection itself when this
// pool holds none.
void parkIdle(upstreamPool& pool, std::unique_ptr<upstreamConn> conn);
// Closes every parked connection (the relay is stopping).
void drainPool(upstreamPool& pool);

// Opens a new connection; on failure the error text says which step failed
// ("dial tcp ...", "tls: ...").
boost::asio::awaitable<error> dial(const upstreamTarget& t, std::unique_ptr<upstreamConn>& out);

}  // namespace de::relay
