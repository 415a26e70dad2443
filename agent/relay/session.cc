#include "agent/relay/session.h"

#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "agent/relay/await_tuple.h"
#include "agent/relay/client.h"
#include "agent/relay/forward.h"
#include "agent/relay/framing.h"
#include "agent/relay/read_ahead.h"
#include "agent/relay/reply.h"
#include "agent/relay/route.h"

namespace de::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// After refusing a request whose body is still coming, the relay stops
// sending and waits this long before closing, so that closing with unread
// input (a reset) does not destroy the answer on its way to the agent.
constexpr auto kLingerBeforeClose = std::chrono::milliseconds(500);

enum class outcome { keep, close, closeLingering };

struct headerRead {
  bool ok = false;
  framing verdict = framing::ok;
  bool tooLarge = false;
  bool malformed = false;
};

// Parses one request header from what the buffer holds. False when more
// bytes are needed; otherwise out says what came of it.
bool parseBufferedHeader(clientConn& c, requestParser& p, headerRead& out) {
  // Blank lines before a request line are tolerated.
  while (c.in.size() >= 2 && static_cast<const char*>(c.in.data().data())[0] == '\r' &&
         static_cast<const char*>(c.in.data().data())[1] == '\n') {
    c.in.consume(2);
  }
  if (c.in.size() == 0) return false;
  error_code ec;
  size_t n = p.put(c.in.data(), ec);
  if (!ec) {
    std::string_view header(static_cast<const char*>(c.in.data().data()), n);
    c.in.consume(n);
    if (foldsLines(header)) {
      out.malformed = true;
      return true;
    }
    out.verdict = checkFraming(p.get());
    out.ok = true;
    return true;
  }
  if (ec == http::error::header_limit) {
    out.tooLarge = true;
    return true;
  }
  if (ec != http::error::need_more) {
    out.malformed = true;
    return true;
  }
  return false;
}

// Reads and parses one request header. The limit runs from the first byte
// of the request (from the accept for a new connection); a connection that
// stays silent between requests is not timed.
asio::awaitable<headerRead> readHeader(clientConn& c, requestParser& p) {
  headerRead out;
  timedEntry limit;
  enqueue(c.w.headerWaits, limit, c.sock);
  for (;;) {
    if (parseBufferedHeader(c, p, out)) co_return out;
    size_t room = readRoom(c.in);
    if (room == 0) {
      out.tooLarge = true;
      co_return out;
    }
    auto [ec, n] = co_await c.sock.async_read_some(c.in.prepare(room), kTuple);
    if (ec) co_return out;  // silence, a hang-up or the time limit: nothing to answer
    c.in.commit(n);
  }
}

// Answers a request the relay refuses to parse further; the connection ends.
asio::awaitable<outcome> refuse(clientConn& c, std::string_view status) {
  std::string body(status);
  ownReply r{.status = status,
             .contentType = "text/plain; charset=utf-8",
             .body = body,
             .conn = connHeader::close};
  co_await writeOwn(c.sock, r);
  co_return outcome::closeLingering;
}

// Takes in whatever of the refused request's body already arrived, so a
// small body left over does not cost the connection.
void skipBufferedBody(clientConn& c, requestParser& p) {
  if (p.is_done() || c.in.size() == 0) return;
  blockLease scratch;
  while (!p.is_done() && c.in.size() > 0) {
    auto& body = p.get().body();
    body.data = scratch.data;
    body.size = kBlockSize;
    error_code ec;
    size_t n = p.put(c.in.data(), ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec || n == 0) return;
    c.in.consume(n);
  }
}

// Answers the request with the relay's own reply, keeping the connection
// when the agent wants it and the request has been read whole.
asio::awaitable<outcome> answer(clientConn& c, requestParser& p, ownReply r, bool keepAlive) {
  skipBufferedBody(c, p);
  bool keep = keepAlive && p.is_done();
  if (!keep) {
    r.conn = connHeader::close;
  } else if (p.get().version() == 10) {
    r.conn = connHeader::keepAlive;
  }
  if (!co_await writeOwn(c.sock, r)) co_return outcome::close;
  if (keep) co_return outcome::keep;
  co_return p.is_done() ? outcome::close : outcome::closeLingering;
}

// What becomes of a request whose header has been read.
struct route {
  enum { forward, answer, refuse, close } action = close;
  std::string_view status{};            // for answer and refuse
  std::string location{};               // for a redirect
  std::string_view rawPath{}, query{};  // for forward
};

// Decides on a request from its header alone. A plain function, so that the
// coroutine serving the request keeps one small frame whatever the outcome.
route routeRequest(const headerRead& h, requestParser& p) {
  if (h.tooLarge) return {.action = route::refuse, .status = "431 Request Header Fields Too Large"};
  if (h.malformed) return {.action = route::refuse, .status = "400 Bad Request"};
  if (!h.ok) return {};  // the connection closes
  if (h.verdict == framing::badVersion) {
    return {.action = route::refuse, .status = "505 HTTP Version Not Supported"};
  }
  if (h.verdict == framing::bad) return {.action = route::refuse, .status = "400 Bad Request"};

  targetRoute t = routeTarget(p.get().method(), p.get().target());
  switch (t.action) {
    case targetRoute::asterisk:
      return {.action = route::answer, .status = "200 OK"};
    case targetRoute::badRequest:
      return {.action = route::refuse, .status = "400 Bad Request"};
    case targetRoute::notFound:
      return {.action = route::answer, .status = "404 Not Found"};
    case targetRoute::redirect:
      return {.action = route::answer,
              .status = "301 Moved Permanently",
              .location = std::move(t.location)};
    case targetRoute::forward:
      break;
  }
  return {.action = route::forward, .rawPath = t.rawPath, .query = t.query};
}

asio::awaitable<outcome> serveRequest(std::shared_ptr<clientConn> c) {
  requestParser p;
  p.header_limit(kRequestHeaderLimit);
  p.body_limit(boost::none);

  // A header the read ahead took in whole needs no read, and no coroutine.
  headerRead h;
  if (!parseBufferedHeader(*c, p, h)) h = co_await readHeader(*c, p);
  route r = routeRequest(h, p);
  if (r.action == route::close) co_return outcome::close;
  if (r.action == route::refuse) co_return co_await refuse(*c, r.status);

  // The relay's own answers count like forwarded ones: an agent whose
  // requests all end in 404 holds its connection no longer than any other.
  const bool retire = lastRequest(c->quota, std::chrono::steady_clock::now());
  const bool keepAlive = p.keep_alive() && !retire;
  outcome o = outcome::close;
  if (r.action == route::answer) {
    o = co_await answer(*c, p, ownReply{.status = r.status, .location = r.location}, keepAlive);
  } else {
    bool keep = co_await forwardRequest(c, p, requestPath{r.rawPath, r.query}, keepAlive);
    o = keep ? outcome::keep : outcome::close;
  }
  // A retired connection closes the way a refused one does: a request the
  // agent sent behind the last one, unread, would turn the close into a
  // reset that can take the last reply with it.
  if (retire && p.keep_alive() && o == outcome::close) o = outcome::closeLingering;
  co_return o;
}

}  // namespace

asio::awaitable<void> serveConnection(worker& w, tcp::socket sock) {
  auto c = std::make_shared<clientConn>(w, std::move(sock));
  error_code ec;
  auto& s = c->sock;
  s.set_option(tcp::no_delay(true), ec);
  s.non_blocking(true, ec);
  tcp::endpoint peer = s.remote_endpoint(ec);
  asio::ip::address addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  c->ip = addr.to_string();
  c->quota = startQuota(w.settings.keep, w.rng, std::chrono::steady_clock::now());

  outcome o = outcome::keep;
  for (bool first = true;; first = false) {
    // Between requests no timer runs: a kept connection may stay silent.
    if (!first && !co_await awaitNextRequest(c)) break;
    o = co_await serveRequest(c);
    if (o != outcome::keep) break;
  }

  if (o == outcome::closeLingering && s.is_open()) {
    s.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer linger(s.get_executor(), kLingerBeforeClose);
    co_await linger.async_wait(kTuple);
  }
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

}  // namespace de::relay
