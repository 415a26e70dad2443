#include "agent/relay/upstream.h"

#include <array>

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/platform/tls_peer.h"
#include "agent/platform/tls_roots.h"
#include "agent/relay/await_tuple.h"
#include "agent/relay/net_error.h"

namespace de::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// An idle HTTP connection has nothing to say: anything readable on it is the
// server closing it (or noise), and either way it cannot carry a request.
bool stillOpen(upstreamConn& c) {
  auto& sock = c.lowest().socket();
  char byte;
  boost::system::error_code ec;
  sock.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

void closeConn(upstreamConn& c) {
  boost::system::error_code ignored;
  c.lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
  c.lowest().socket().close(ignored);
}

void releaseOldest(upstreamPool& pool) {
  closeConn(*pool.idle.front());
  pool.idle.pop_front();
  pool.budget.used.fetch_sub(1, std::memory_order_relaxed);
}

void armSweep(upstreamPool& pool) {
  if (pool.sweeping || pool.idle.empty()) return;
  pool.sweeping = true;
  pool.sweep.expires_at(pool.idle.front()->idleSince + kIdleLimit);
  pool.sweep.async_wait([&pool](boost::system::error_code ec) {
    pool.sweeping = false;
    if (ec) return;
    auto now = std::chrono::steady_clock::now();
    while (!pool.idle.empty() && now - pool.idle.front()->idleSince >= kIdleLimit) {
      releaseOldest(pool);
    }
    armSweep(pool);
  });
}

}  // namespace

void setupTls(upstreamTarget& t) {
  if (!t.url.tls) return;
  t.tls.emplace(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (t.insecure) {
    t.tls->set_verify_mode(asio::ssl::verify_none, ec);
  } else {
    // Without the roots nothing verifies, and every exchange fails with the
    // verification error, which says what is wrong.
    platform::useSystemRoots(t.tls->native_handle()).ignore();
    t.tls->set_verify_mode(asio::ssl::verify_peer, ec);
  }
}

std::unique_ptr<upstreamConn> takeIdle(upstreamPool& pool, bool probe) {
  auto now = std::chrono::steady_clock::now();
  while (!pool.idle.empty()) {
    std::unique_ptr<upstreamConn> c = std::move(pool.idle.back());
    pool.idle.pop_back();
    pool.budget.used.fetch_sub(1, std::memory_order_relaxed);
    auto idle = now - c->idleSince;
    // A server that ends a kept connection may say why first (a 408); that
    // takes it longer than the moment a connection parked just now has been
    // idle, which therefore can skip the probe when the caller allows.
    bool check = probe || idle >= std::chrono::seconds(1);
    if (idle < kIdleLimit && (!check || stillOpen(*c))) {
      checkOut(pool, *c);
      return c;
    }
    closeConn(*c);
  }
  return nullptr;
}

upstreamConn::~upstreamConn() {
  if (heldCount) --*heldCount;
}

void checkOut(upstreamPool& pool, upstreamConn& conn) {
  conn.heldCount = &pool.out;
  ++pool.out;
}

asio::awaitable<std::unique_ptr<upstreamConn>> awaitReturned(
    upstreamPool& pool, std::chrono::steady_clock::duration patience, bool probe) {
  if (pool.out == 0) co_return nullptr;
  poolWaiter w{asio::steady_timer(pool.sweep.get_executor(), patience), nullptr};
  pool.waiters.push_back(&w);
  co_await w.timer.async_wait(kTuple);
  if (!w.conn) {
    std::erase(pool.waiters, &w);
  } else if (probe && !stillOpen(*w.conn)) {
    closeConn(*w.conn);
    w.conn.reset();
  }
  co_return std::move(w.conn);
}

void parkIdle(upstreamPool& pool, std::unique_ptr<upstreamConn> conn) {
  if (!pool.waiters.empty()) {
    // Handed over without ever being idle: it stays out.
    if (!conn->heldCount) checkOut(pool, *conn);
    poolWaiter* w = pool.waiters.front();
    pool.waiters.pop_front();
    w->conn = std::move(conn);
    w->timer.cancel();
    return;
  }
  if (conn->heldCount) {
    --*conn->heldCount;
    conn->heldCount = nullptr;
  }
  if (pool.budget.used.fetch_add(1, std::memory_order_relaxed) >= pool.budget.limit) {
    if (pool.idle.empty()) {
      pool.budget.used.fetch_sub(1, std::memory_order_relaxed);
      closeConn(*conn);
      return;
    }
    releaseOldest(pool);
  }
  conn->idleSince = std::chrono::steady_clock::now();
  // A pooled connection keeps no read buffer.
  if (conn->in.size() == 0) conn->in.shrink_to_fit();
  pool.idle.push_back(std::move(conn));
  armSweep(pool);
}

void drainPool(upstreamPool& pool) {
  while (!pool.idle.empty()) releaseOldest(pool);
  pool.sweep.cancel();
}

asio::awaitable<error> dial(const upstreamTarget& t, std::unique_ptr<upstreamConn>& out) {
  auto ex = co_await asio::this_coro::executor;
  const urlParts& u = t.url;
  std::string address = u.hostname.find(':') != std::string::npos ? "[" + u.hostname + "]:" + u.port
                                                                  : u.hostname + ":" + u.port;

  auto conn = std::make_unique<upstreamConn>();
  if (t.tls) {
    conn->tls.emplace(ex, *t.tls);
  } else {
    conn->plain.emplace(ex);
  }
  beast::tcp_stream& low = conn->lowest();
  boost::system::error_code notIp;
  asio::ip::address literal = asio::ip::make_address(u.hostname, notIp);
  if (u.hostname.empty()) {
    // A central URL such as "http://:8080" names this machine, as an empty
    // host does for any dialer.
    std::array<tcp::endpoint, 2> local{
        tcp::endpoint(asio::ip::address_v4::loopback(), u.portNumber),
        tcp::endpoint(asio::ip::address_v6::loopback(), u.portNumber)};
    auto [cec, ep] = co_await low.async_connect(local, kTuple);
    if (cec) co_return error::of(netError("dial tcp " + address + ": connect", cec));
  } else if (!notIp) {
    // An address needs no lookup, which would cost a trip through the
    // resolver's thread on every new connection.
    auto [cec] = co_await low.async_connect(tcp::endpoint(literal, u.portNumber), kTuple);
    if (cec) co_return error::of(netError("dial tcp " + address + ": connect", cec));
  } else {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(u.hostname, u.port, kTuple);
    if (rec) co_return error::of(netError("dial tcp: lookup " + u.hostname, rec));
    auto [cec, ep] = co_await low.async_connect(endpoints, kTuple);
    if (cec) co_return error::of(netError("dial tcp " + address + ": connect", cec));
  }
  boost::system::error_code ignored;
  low.socket().set_option(tcp::no_delay(true), ignored);
  low.socket().non_blocking(true, ignored);

  if (conn->tls) {
    SSL* ssl = conn->tls->native_handle();
    if (error e = platform::setTlsPeer(ssl, u.hostname, !t.insecure); !e.ok()) co_return e;
    auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return error::of(netError("tls", hec));
  }
  out = std::move(conn);
  co_return error{};
}

}  // namespace de::relay
