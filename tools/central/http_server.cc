#include "tools/central/http_server.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "agent/common/url.h"
#include "agent/io/log.h"
#include "agent/json/value.h"

namespace de::central {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr uint32_t kHeaderLimit = 16 * 1024;
// Pages take small forms only: a sign-in, a command with its parameters.
constexpr uint64_t kPageBodyLimit = 256u << 10;
// Bodies being read at once, all connections together: two uploads of the
// largest size. A body is charged for the bytes that have arrived, never for
// the length its head announces, so heads that promise large bodies and then
// send nothing hold none of it. A request whose body no longer fits is
// answered 503 and sent again by the agent later.
constexpr uint64_t kBodyBudget = 128ull << 20;
// What the bodies from one peer network may hold together: one upload of the
// largest size, so that one network alone never fills the budget.
constexpr uint64_t kPeerBodyShare = kBodyBudget / 2;
// A body's buffer grows with what arrived: first this much, then at most
// doubling, so a silent peer holds little more than its head.
constexpr size_t kBodyStep = 64u << 10;
// Longer than the agent keeps an idle connection (90 s), so the server is
// never the one that closes a connection the agent is about to reuse.
constexpr auto kIdleTimeout = 120s;
// From the first byte of a request (from the accept on a new connection) to
// the end of its head: a head trickled in byte by byte ties up a connection
// no longer than this.
constexpr auto kHeadTimeout = 10s;
constexpr auto kBodyTimeout = 120s;
// A body must keep coming: no pause longer than kBodyStall, and on average
// at least kMinBodyRate after the first kBodyStall. A body that stalls is
// dropped with what it held, long before it could matter to other peers.
constexpr auto kBodyStall = 10s;
constexpr double kMinBodyRate = 8 * 1024;  // bytes a second
constexpr auto kWriteTimeout = 30s;
// After a refusal the peer may still be sending the body it announced: it is
// read and dropped for this long, so that closing with unread input (a
// reset) does not destroy the answer on its way.
constexpr auto kDrainTime = 1s;

// What the listener does with a request once its head is read.
struct headVerdict {
  bool admitted = true;
  uint64_t bodyLimit = 0;
  webReply refusal;
};
using headCheck = std::function<headVerdict(const incoming&)>;

struct shared {
  explicit shared(const asio::any_io_executor& ex) : slotFree(ex) {}
  headCheck admit;
  pageHandler handler;
  std::unique_ptr<ssl::context> tls;
  size_t maxConnections = 1;    // listen() sets it from listenConfig
  size_t open = 0;              // connections being served
  asio::steady_timer slotFree;  // cancelled when one of them ends
  uint64_t bodiesHeld = 0;      // bytes of bodies being read or handled
  // The same per peer network; a network holding nothing has no entry.
  std::unordered_map<std::string, uint64_t> heldByPeer;
};

// A connection's place among the open ones, given back when it ends.
struct connectionSlot {
  explicit connectionSlot(shared& s) : s(s) { ++s.open; }
  ~connectionSlot() {
    --s.open;
    s.slotFree.cancel();
  }
  shared& s;
};

// A body's share of the budget, charged as its bytes arrive and given back
// when the request is answered.
struct bodyShare {
  bodyShare(shared& s, std::string_view peer) : s(s), peer(peer) {}
  ~bodyShare() { give(n); }
  bodyShare(const bodyShare&) = delete;
  bodyShare& operator=(const bodyShare&) = delete;

  // True when nothing can be taken now: the budget or the peer's share is
  // spent. A new body is refused then without reading any of it.
  bool exhausted() const {
    auto it = s.heldByPeer.find(peer);
    uint64_t mine = it == s.heldByPeer.end() ? 0 : it->second;
    return s.bodiesHeld >= kBodyBudget || mine >= kPeerBodyShare;
  }
  // Brings the charge up to `total` bytes; false, charging nothing more, when
  // that does not fit.
  bool chargeTo(uint64_t total) {
    if (total <= n) return true;
    uint64_t more = total - n;
    uint64_t& mine = s.heldByPeer[peer];
    if (more > kBodyBudget - std::min(s.bodiesHeld, kBodyBudget) ||
        more > kPeerBodyShare - std::min(mine, kPeerBodyShare)) {
      if (mine == 0) s.heldByPeer.erase(peer);
      return false;
    }
    mine += more;
    s.bodiesHeld += more;
    n = total;
    return true;
  }

  shared& s;
  std::string peer;
  uint64_t n = 0;

 private:
  void give(uint64_t m) {
    if (m == 0) return;
    s.bodiesHeld -= m;
    auto it = s.heldByPeer.find(peer);
    if (it != s.heldByPeer.end() && (it->second -= m) == 0) s.heldByPeer.erase(it);
  }
};

bool loopbackAddress(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool peerIsLoopback(tcp::socket& s) {
  beast::error_code ec;
  tcp::endpoint peer = s.remote_endpoint(ec);
  return !ec && loopbackAddress(peer.address());
}

std::string peerAddress(tcp::socket& s) {
  beast::error_code ec;
  tcp::endpoint peer = s.remote_endpoint(ec);
  return ec ? std::string() : peer.address().to_string();
}

// One site gets a /64 of IPv6 addresses to pick from; an IPv4 address mapped
// into IPv6 is that IPv4 address.
std::string peerNetwork(tcp::socket& s) {
  beast::error_code ec;
  tcp::endpoint peer = s.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address a = peer.address();
  if (a.is_v4()) return a.to_string();
  asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type b = v6.to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return asio::ip::address_v6(b).to_string() + "/64";
}

// The server's time as an HTTP date (IMF-fixdate), whatever the locale.
std::string httpDate(std::time_t t) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

// Every answer carries the server's time, so that a machine whose clock is
// off can tell why its signed requests are refused.
http::response<http::string_body> makeResponse(unsigned status, std::string body, unsigned version,
                                               bool keepAlive, std::string_view contentType) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::server, "nydo-central");
  res.set(http::field::date, httpDate(std::time(nullptr)));
  res.set(http::field::content_type, contentType);
  res.keep_alive(keepAlive);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The status for a request that could not be read, or 0 to just close.
unsigned readFailureStatus(const beast::error_code& ec, bool gotSome) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  if (!gotSome || ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  return ec.category() == make_error_code(http::error::bad_method).category() ? 400 : 0;
}

// One connection's deadline, watched by its own coroutine. Moving the
// deadline later costs nothing: the watchdog finds the new one when its
// timer fires and sleeps again. Only a deadline earlier than the armed one
// re-arms the timer. A per-read timer would cost timer system calls on every
// read of a large upload.
struct deadline {
  explicit deadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  bool done = false;

  void after(std::chrono::steady_clock::duration d) { until(std::chrono::steady_clock::now() + d); }
  void until(std::chrono::steady_clock::time_point t) {
    at = t;
    if (at < timer.expiry()) timer.cancel();
  }
  void finish() {
    done = true;
    timer.cancel();
  }
};

// Closes the socket once the deadline has passed, which fails whatever read
// or write is pending. Shares ownership of the connection with its session.
template <class Connection>
asio::awaitable<void> watchdog(std::shared_ptr<Connection> conn) {
  deadline& d = conn->limit;
  while (!d.done) {
    if (d.at <= std::chrono::steady_clock::now()) {
      beast::error_code ec;
      beast::get_lowest_layer(conn->stream).close(ec);
      co_return;
    }
    d.timer.expires_at(d.at);
    co_await d.timer.async_wait(kUse);
  }
}

template <class Stream>
struct connection {
  template <class... Args>
  explicit connection(tcp::socket socket, Args&... args)
      : limit(socket.get_executor()), stream(std::move(socket), args...) {}
  deadline limit;
  Stream stream;
  // Kept across requests up to kKeptBuffer, so heads and small bodies read
  // into memory the connection already has.
  beast::flat_buffer buffer;
};

// What a connection's buffer keeps between requests: a head and a small
// body. A body read in place grows it to the body's size; that memory goes
// back when the request is answered, so an idle connection costs no more
// after one large upload than before it.
constexpr size_t kKeptBuffer = 64u << 10;

// The deadline of a body being read: its bytes keep coming, with no pause
// longer than kBodyStall, at kMinBodyRate on average, and all within
// kBodyTimeout.
struct bodyPace {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point next(uint64_t received) const {
    auto now = std::chrono::steady_clock::now();
    auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(received) / kMinBodyRate));
    return std::min({now + kBodyStall, start + kBodyStall + earned, start + kBodyTimeout});
  }
};

// Makes room for n more bytes after what the buffer holds, growing it to
// exactly that size when it must grow: the buffer's own policy would double
// it, and a body's memory is meant to follow its bytes.
auto roomFor(beast::flat_buffer& buffer, size_t n) {
  size_t cap = buffer.max_size();
  buffer.max_size(buffer.size() + n);
  auto room = buffer.prepare(n);
  buffer.max_size(cap);
  return room;
}

enum class bodyRead { done, failed, overBudget };

// Reads the rest of a body of known length into the connection buffer, and
// leaves kPadding bytes of room after it so the JSON parser can work on it
// in place. The buffer grows with what arrived (kBodyStep, then doubling),
// and the body's share of the budget is charged as its bytes come.
template <class Stream>
asio::awaitable<bodyRead> readBody(connection<Stream>& conn, size_t length, bodyShare& held) {
  beast::flat_buffer& buffer = conn.buffer;
  bodyPace pace;
  for (;;) {
    size_t have = std::min(buffer.size(), length);
    if (!held.chargeTo(have)) co_return bodyRead::overBudget;
    if (have == length) break;
    conn.limit.until(pace.next(have));
    size_t target = std::min(length, std::max(kBodyStep, 2 * have));
    auto [ec, n] = co_await conn.stream.async_read_some(
        roomFor(buffer, target - buffer.size() + json::kPadding), kUse);
    buffer.commit(n);
    if (ec) co_return bodyRead::failed;
  }
  roomFor(buffer, json::kPadding);
  co_return bodyRead::done;
}

// The same for a chunked body, through the parser: the body it has decoded
// so far is what is charged.
template <class Stream>
asio::awaitable<beast::error_code> readChunkedBody(connection<Stream>& conn,
                                                   http::request_parser<http::string_body>& parser,
                                                   bodyShare& held, bool& overBudget) {
  bodyPace pace;
  overBudget = false;
  while (!parser.is_done()) {
    uint64_t have = parser.get().body().size();
    conn.limit.until(pace.next(have));
    auto [ec, n] = co_await http::async_read_some(conn.stream, conn.buffer, parser, kUse);
    if (ec) co_return ec;
    if (!held.chargeTo(parser.get().body().size())) {
      overBudget = true;
      co_return beast::error_code{};
    }
  }
  co_return beast::error_code{};
}

// Waits for the first byte of the next request on a kept connection.
template <class Stream>
asio::awaitable<bool> awaitNextRequest(connection<Stream>& conn) {
  if (conn.buffer.size() > 0) co_return true;
  conn.limit.after(kIdleTimeout);
  auto [ec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(1024), kUse);
  conn.buffer.commit(n);
  co_return !ec && n > 0;
}

// False when the answer could not be written. The answer to a HEAD request
// is its head alone, with the length the body would have had: a body after
// it would be read as the start of the next answer.
template <class Stream>
asio::awaitable<bool> answer(connection<Stream>& conn, webReply out, unsigned version,
                             bool keepAlive, bool headOnly) {
  auto res = makeResponse(out.status, std::move(out.body), version, keepAlive, out.contentType);
  for (auto& [name, value] : out.headers) res.insert(name, value);
  conn.limit.after(kWriteTimeout);
  if (headOnly) {
    http::response_serializer<http::string_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(conn.stream, sr, kUse);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(conn.stream, res, kUse);
  co_return !ec;
}

webReply jsonReply(unsigned status, std::string body) {
  webReply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "application/json";
  return r;
}

webReply jsonReply(outgoing o) {
  webReply r = jsonReply(o.status, std::move(o.body));
  if (o.retryAfter > 0) r.headers.emplace_back("Retry-After", std::to_string(o.retryAfter));
  return r;
}

template <class Stream>
asio::awaitable<void> serveRequests(connection<Stream>& conn, shared& s, bool loopback,
                                    std::string peer, std::string peerNet) {
  Stream& stream = conn.stream;
  beast::flat_buffer& buffer = conn.buffer;
  for (bool first = true;; first = false) {
    if (!first && !co_await awaitNextRequest(conn)) co_return;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body's limit depends on who sends it, known only once the head is
    // read; the head's own Content-Length is checked against it below.
    parser.body_limit(boost::none);
    conn.limit.after(kHeadTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUse);
    // Known once the request line is read, even when the rest of the head failed.
    bool headOnly = parser.get().method() == http::verb::head;
    if (ec) {
      if (unsigned status = readFailureStatus(ec, parser.got_some())) {
        logf("- - %d %s", {static_cast<int>(status), ec.message()});
        co_await answer(conn, jsonReply(status, R"({"error":"bad request"})"), 11, false, headOnly);
      }
      co_return;
    }
    auto& req = parser.get();
    incoming in;
    in.method = req.method_string();
    in.target = req.target();
    in.authorization = req[http::field::authorization];
    in.sig.key = req["X-Nydo-Key"];
    in.sig.ts = req["X-Nydo-Ts"];
    in.sig.nonce = req["X-Nydo-Nonce"];
    in.sig.sig = req["X-Nydo-Sig"];
    in.repeatedAuth = req.count(http::field::authorization) > 1 || req.count("X-Nydo-Key") > 1 ||
                      req.count("X-Nydo-Ts") > 1 || req.count("X-Nydo-Nonce") > 1 ||
                      req.count("X-Nydo-Sig") > 1;
    in.loopback = loopback;
    in.peer = peer;
    in.peerNet = peerNet;

    // Nothing of the body is read before the head has passed.
    headVerdict v = s.admit(in);
    if (!v.admitted) {
      bool keep = parser.is_done() && req.keep_alive();
      if (!co_await answer(conn, std::move(v.refusal), req.version(), keep, headOnly) || !keep)
        co_return;
      continue;
    }
    auto length = parser.content_length();
    if (length && *length > v.bodyLimit) {
      logf("- %s 413 body of %d bytes",
           {std::string(in.target.substr(0, 200)), static_cast<int64_t>(*length)});
      co_await answer(conn, jsonReply(413, R"({"error":"bad request"})"), req.version(), false,
                      headOnly);
      co_return;
    }
    // The head reserves nothing: the body is charged as it arrives. Only when
    // the budget or this network's share is already spent is it refused now.
    bodyShare held(s, peerNet);
    auto busy = [&]() -> asio::awaitable<void> {
      logf("- %s 503 bodies being read fill the budget", {std::string(in.target.substr(0, 200))});
      co_await answer(conn, jsonReply(503, R"({"error":"busy"})"), req.version(), false, headOnly);
    };
    if (!parser.is_done() && held.exhausted()) {
      co_await busy();
      co_return;
    }
    parser.body_limit(v.bodyLimit);
    // A body of announced length is read straight into the buffer and handed
    // over from there; only a chunked one goes through the parser's copy.
    size_t inBuffer = 0;
    if (!parser.is_done()) {
      if (length) {
        inBuffer = static_cast<size_t>(*length);
        bodyRead r = co_await readBody(conn, inBuffer, held);
        if (r == bodyRead::overBudget) co_await busy();
        if (r != bodyRead::done) co_return;
      } else {
        bool overBudget = false;
        ec = co_await readChunkedBody(conn, parser, held, overBudget);
        if (overBudget) {
          co_await busy();
          co_return;
        }
        if (ec) {
          if (unsigned status = readFailureStatus(ec, true)) {
            logf("- - %d %s", {static_cast<int>(status), ec.message()});
            co_await answer(conn, jsonReply(status, R"({"error":"bad request"})"), req.version(),
                            false, headOnly);
          }
          co_return;
        }
      }
    }
    if (inBuffer) {
      in.body = std::string_view(static_cast<const char*>(buffer.data().data()), inBuffer);
      in.bodyPadded = true;
    } else {
      in.body = req.body();
    }
    webReply out = s.handler(in, [&req](std::string_view name) -> std::string_view {
      return req[beast::string_view(name.data(), name.size())];
    });
    buffer.consume(inBuffer);
    if (buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
    bool keepAlive = req.keep_alive();
    if (!co_await answer(conn, std::move(out), req.version(), keepAlive, headOnly) || !keepAlive)
      co_return;
  }
}

using plainConnection = connection<tcp::socket>;
using tlsConnection = connection<beast::ssl_stream<tcp::socket>>;

// Reads and drops what the peer still sends, for a short time, after the
// last answer: the body of a refused request, or nothing at all.
asio::awaitable<void> drain(plainConnection& conn) {
  static char sink[4096];  // one thread serves every connection; nothing is kept
  conn.limit.after(kDrainTime);
  for (;;) {
    auto [ec, n] = co_await conn.stream.async_read_some(asio::buffer(sink), kUse);
    if (ec) co_return;
  }
}

asio::awaitable<void> plainSession(tcp::socket socket, std::shared_ptr<shared> s) {
  connectionSlot slot(*s);
  bool loopback = peerIsLoopback(socket);
  std::string peer = peerAddress(socket), net = peerNetwork(socket);
  auto conn = std::make_shared<plainConnection>(std::move(socket));
  asio::co_spawn(conn->stream.get_executor(), watchdog(conn), asio::detached);
  conn->limit.after(kHeadTimeout);
  co_await serveRequests(*conn, *s, loopback, std::move(peer), std::move(net));
  beast::error_code ec;
  conn->stream.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) co_await drain(*conn);
  conn->limit.finish();
}

asio::awaitable<void> tlsSession(tcp::socket socket, std::shared_ptr<shared> s) {
  connectionSlot slot(*s);
  bool loopback = peerIsLoopback(socket);
  std::string peer = peerAddress(socket), net = peerNetwork(socket);
  auto conn = std::make_shared<tlsConnection>(std::move(socket), *s->tls);
  asio::co_spawn(conn->stream.get_executor(), watchdog(conn), asio::detached);
  conn->limit.after(kHeadTimeout);
  auto [ec] = co_await conn->stream.async_handshake(ssl::stream_base::server, kUse);
  if (!ec) {
    co_await serveRequests(*conn, *s, loopback, std::move(peer), std::move(net));
    conn->limit.after(5s);
    co_await conn->stream.async_shutdown(kUse);
  }
  conn->limit.finish();
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<shared> s) {
  for (;;) {
    // At the cap, new connections wait in the listen queue, where they cost
    // the server nothing, until one of the open ones ends.
    while (s->open >= s->maxConnections) {
      s->slotFree.expires_at(asio::steady_timer::time_point::max());
      co_await s->slotFree.async_wait(kUse);
    }
    auto [ec, socket] = co_await acceptor.async_accept(kUse);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      logf("[!] accept: %s", {ec.message()});
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      co_await pause.async_wait(kUse);
      continue;
    }
    // Replies are written whole; Nagle's algorithm would hold their last
    // partial segment back until the agent's delayed acknowledgement.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (s->tls)
      asio::co_spawn(acceptor.get_executor(), tlsSession(std::move(socket), s), asio::detached);
    else
      asio::co_spawn(acceptor.get_executor(), plainSession(std::move(socket), s), asio::detached);
  }
}

error listen(asio::io_context& ioc, const listenConfig& cfg, std::shared_ptr<shared> s,
             uint16_t& boundPort) {
  s->maxConnections = std::max<size_t>(cfg.maxConnections, 1);
  if (!cfg.tlsCert.empty()) {
    s->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    s->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    s->tls->use_certificate_chain_file(cfg.tlsCert, ec);
    if (ec) return error::of("TLS certificate " + cfg.tlsCert + ": " + ec.message());
    s->tls->use_private_key_file(cfg.tlsKey, ssl::context::pem, ec);
    if (ec) return error::of("TLS key " + cfg.tlsKey + ": " + ec.message());
  }

  std::string_view hostPart, port;
  if (error e = splitHostPort(cfg.address, hostPart, port); !e.ok())
    return error::of("listen " + e.message);
  if (port.empty()) return error::of("listen address " + cfg.address + ": missing port in address");
  // ":port" listens on every IPv4 address.
  std::string host = hostPart.empty() ? "0.0.0.0" : std::string(hostPart);
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty())
    return error::of("listen address " + cfg.address + ": " + ec.message());
  tcp::endpoint ep = results.begin()->endpoint();

  tcp::acceptor acceptor(ioc);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return error::of("listen on " + cfg.address + ": " + ec.message());
  boundPort = acceptor.local_endpoint().port();
  asio::co_spawn(ioc, acceptLoop(std::move(acceptor), s), asio::detached);
  return {};
}

}  // namespace

error startServer(asio::io_context& ioc, const listenConfig& cfg, headHandler admit,
                  requestHandler handler, uint16_t& boundPort) {
  auto s = std::make_shared<shared>(ioc.get_executor());
  s->admit = [a = std::move(admit)](const incoming& in) {
    admission verdict = a(in);
    return headVerdict{.admitted = verdict.admitted,
                       .bodyLimit = verdict.bodyLimit,
                       .refusal = jsonReply(std::move(verdict.refusal))};
  };
  s->handler = [h = std::move(handler)](const incoming& in, const headerLookup&) {
    return jsonReply(h(in));
  };
  return listen(ioc, cfg, std::move(s), boundPort);
}

error startWebServer(asio::io_context& ioc, const listenConfig& cfg, pageHandler handler,
                     uint16_t& boundPort) {
  auto s = std::make_shared<shared>(ioc.get_executor());
  s->admit = [](const incoming&) {
    return headVerdict{.admitted = true, .bodyLimit = kPageBodyLimit, .refusal = {}};
  };
  s->handler = std::move(handler);
  return listen(ioc, cfg, std::move(s), boundPort);
}

}  // namespace de::central
