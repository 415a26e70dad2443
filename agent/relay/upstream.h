// Connections to the central server: opening one (TCP, then TLS for https
// with the system's roots and a host-name check unless verification is off)
// and the per-thread pool of idle ones kept for reuse.
//
// A pool belongs to one I/O thread and is only touched from it; the relay's
// 64 idle connections are shared out between the threads' pools.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "agent/common/error.h"
#include "agent/relay/buffer_pool.h"
#include "agent/relay/central_url.h"

namespace de::relay {

using flatBuffer = boost::beast::basic_flat_buffer<blockAllocator<char>>;
using tlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

inline constexpr auto kIdleLimit = std::chrono::seconds(90);
inline constexpr size_t kIdleTotal = 64;

struct upstreamConn {
  // Exactly one of the two is set, by the central URL's scheme.
  std::optional<boost::beast::tcp_stream> plain;
  std::optional<tlsStream> tls;
  flatBuffer in;  // reply bytes read ahead of the parser
  std::chrono::steady_clock::time_point idleSince;

  boost::beast::tcp_stream& lowest() { return plain ? *plain : tls->next_layer(); }
};

struct upstreamPool {
  explicit upstreamPool(const boost::asio::any_io_executor& ex, size_t capacity)
      : capacity(capacity), sweep(ex) {}
  size_t capacity;
  std::deque<std::unique_ptr<upstreamConn>> idle;  // oldest first
  boost::asio::steady_timer sweep;                 // closes connections idle too long
  bool sweeping = false;
};

// What the relay knows about the central server, shared read-only.
struct upstreamTarget {
  centralUrl url;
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
// Parks a connection whose last exchange ended cleanly; the oldest goes
// when the pool is full.
void parkIdle(upstreamPool& pool, std::unique_ptr<upstreamConn> conn);
// Closes every parked connection (the relay is stopping).
void drainPool(upstreamPool& pool);

// Opens a new connection; on failure the error text says which step failed
// ("dial tcp ...", "tls: ...").
boost::asio::awaitable<error> dial(const upstreamTarget& t, std::unique_ptr<upstreamConn>& out);

}  // namespace de::relay
