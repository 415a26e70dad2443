#include "bench/fleet/wire.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace de::fleet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using errc = boost::system::error_code;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr auto kExchangeLimit = std::chrono::seconds(30);
constexpr auto kIdleLifetime = std::chrono::seconds(90);
constexpr size_t kMaxIdle = 2;
constexpr uint64_t kReplyLimit = 1 << 20;

failure kindOf(const errc& ec) {
  if (ec == beast::error::timeout) return failure::timeout;
  if (ec == asio::error::no_descriptors) return failure::descriptors;
  return failure::reset;
}

// The newest idle connection still open at the far end; older ones and those
// idle too long are dropped.
std::unique_ptr<beast::tcp_stream> take(connPool& pool) {
  auto now = steady::now();
  while (!pool.idle.empty()) {
    connPool::idleConn c = std::move(pool.idle.back());
    pool.idle.pop_back();
    if (now - c.since >= kIdleLifetime) continue;
    // An idle connection has nothing to read: end of stream or an error mean
    // the far end is done with it.
    errc ec;
    char probe;
    c.stream->socket().non_blocking(true, ec);
    c.stream->socket().receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block) return std::move(c.stream);
  }
  return nullptr;
}

void keep(connPool& pool, std::unique_ptr<beast::tcp_stream> s) {
  pool.idle.push_back({std::move(s), steady::now()});
  if (pool.idle.size() > kMaxIdle) pool.idle.erase(pool.idle.begin());
}

asio::awaitable<std::pair<failure, std::unique_ptr<beast::tcp_stream>>> dial(
    const target& t, const asio::ip::address& source, steady::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_unique<beast::tcp_stream>(ex);
  errc ec;
  s->socket().open(t.ep.protocol(), ec);
  if (ec) co_return std::pair{kindOf(ec), nullptr};
  // The port is picked at connect, per destination, so one source address
  // serves every listener up to the ephemeral range each.
  int one = 1;
  ::setsockopt(s->socket().native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  s->socket().bind(tcp::endpoint(source, 0), ec);
  if (ec) co_return std::pair{failure::dial, nullptr};
  s->expires_at(deadline);
  auto [cec] = co_await s->async_connect(t.ep, kUse);
  if (cec)
    co_return std::pair{cec == beast::error::timeout ? failure::timeout : failure::dial, nullptr};
  s->socket().set_option(tcp::no_delay(true), ec);
  co_return std::pair{failure::none, std::move(s)};
}

}  // namespace

asio::awaitable<reply> post(connPool& pool, const target& t, const asio::ip::address& source,
                            std::string_view path, const headerList& headers,
                            std::string_view body) {
  auto deadline = steady::now() + kExchangeLimit;
  std::string head = "POST ";
  head.append(t.base).append(path).append(" HTTP/1.1\r\nHost: ").append(t.host).append("\r\n");
  head.append("Accept-Encoding: gzip\r\n");
  for (const auto& [name, value] : headers)
    head.append(name).append(": ").append(value).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");

  for (bool mayRetry = true;;) {
    std::unique_ptr<beast::tcp_stream> s = mayRetry ? take(pool) : nullptr;
    bool reused = s != nullptr;
    if (!s) {
      auto [f, fresh] = co_await dial(t, source, deadline);
      if (f != failure::none) co_return reply{0, {}, f};
      s = std::move(fresh);
    }
    s->expires_at(deadline);
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
    auto [wec, written] = co_await asio::async_write(*s, parts, kUse);
    if (wec) {
      if (reused && written == 0 && wec != beast::error::timeout) {
        mayRetry = false;
        continue;
      }
      co_return reply{0, {}, kindOf(wec)};
    }
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.body_limit(kReplyLimit);
    auto [rec, n] = co_await http::async_read(*s, buf, p, kUse);
    if (rec && rec != http::error::body_limit) co_return reply{0, {}, kindOf(rec)};
    reply r{static_cast<int>(p.get().result_int()), std::move(p.get().body()), failure::none};
    if (!rec && p.keep_alive() && buf.size() == 0) {
      s->expires_never();
      keep(pool, std::move(s));
    }
    co_return r;
  }
}

}  // namespace de::fleet
