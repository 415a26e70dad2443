#include "agent/relay/forward.h"

#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "agent/relay/await_tuple.h"
#include "agent/relay/failure_log.h"
#include "agent/relay/headers.h"
#include "agent/relay/net_error.h"
#include "agent/relay/path.h"
#include "agent/relay/piece_writer.h"
#include "agent/relay/read_ahead.h"
#include "agent/relay/reply.h"
#include "agent/relay/target.h"

namespace de::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr uint32_t kReplyHeaderLimit = 1024 * 1024;
// How long a request waits for a connection to come back before it opens
// one: well under what opening one costs toward a central server across a
// network, and long enough to see a busy relay's exchanges end.
constexpr auto kDialPatience = std::chrono::milliseconds(5);

using replyParser = http::response_parser<http::buffer_body, fieldAllocator<char>>;

// The request as far as it has been read: the block holding the body piece
// not yet sent, and whether header and block are the whole request (then a
// connection that turns out dead can be swapped for a fresh one).
struct sendState {
  blockLease block;
  size_t firstPiece = 0;
  bool replayable = false;
};

struct exchangeResult {
  error err;                  // failed before the reply headers: 502
  bool retry = false;         // a reused connection died first; the request can go again
  bool clientBroken = false;  // the agent's side failed or hung up
  bool agentFault = false;  // the agent's body broke off or was malformed: not the central's doing
  bool aborted = false;     // the reply broke off midway: drop the agent's connection
  bool keepClient = false;
};

// Reads what the stream has into the buffer. The parsers are fed from the
// buffer by hand: Beast's parser-driven reads would cost a posted completion
// (and an allocation) whenever the buffer already held what they need. Not a
// coroutine itself, so a read costs no frame of its own.
template <class Stream>
asio::awaitable<std::tuple<error_code, size_t>> readSome(Stream& s, asio::mutable_buffer into) {
  // Plain connections are read on the socket itself: the stream's own time
  // limits are not used, and would cost a timer for every read.
  if (asio::ip::tcp::socket* raw = plainSocket(s)) return raw->async_read_some(into, kTuple);
  return s.async_read_some(into, kTuple);
}

// Feeds buffered body bytes to the parser, into the block set up as its body.
// Returns the parser's error; a full block is none, and neither is running
// out of buffered bytes (a chunk's framing cut in two), which sets starved.
template <class Parser>
error_code feedBody(Parser& p, flatBuffer& in, bool& starved) {
  error_code ec;
  size_t n = p.put(in.data(), ec);
  in.consume(n);
  starved = n == 0 || ec == http::error::need_more;
  if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
  return ec;
}

// Feeds what the buffer holds into the block set up as the body. True when
// the piece is ready (the block holds anything, the body is complete, or ec
// is set); false when more bytes must be read first.
//
// The parser stops at every chunk, so feeding goes on until the buffer or
// the block runs out: a piece gathers all the chunks one read brought in.
// Sent one by one, a body of tiny chunks would cost a write (and a segment)
// per chunk on both sides, whatever its size in bytes.
template <class Parser>
bool feedBuffered(Parser& p, flatBuffer& in, error_code& ec) {
  auto& body = p.get().body();
  while (in.size() > 0 && body.size > 0) {
    bool starved = false;
    ec = feedBody(p, in, starved);
    if (ec || p.is_done()) return true;
    if (starved) break;
  }
  return body.size < kBlockSize;
}

// Sets the block up as the body and feeds it what the buffer holds: true
// when that piece is ready without a read (see feedBuffered).
template <class Parser>
bool pieceFromBuffer(Parser& p, flatBuffer& in, char* block, error_code& ec) {
  auto& body = p.get().body();
  body.data = block;
  body.size = kBlockSize;
  return feedBuffered(p, in, ec);
}

// Reads the next piece of a message body into block: returns once the block
// holds anything, the body is complete or the exchange failed. The block's
// unused room is left in the parser's body size. A body that runs to the end
// of the connection ends there; a TLS server that closes without notice ends
// one just as well.
template <class Stream, class Parser>
asio::awaitable<error_code> readPiece(Stream& s, flatBuffer& in, Parser& p, char* block) {
  error_code ec;
  if (pieceFromBuffer(p, in, block, ec)) co_return ec;
  for (;;) {
    size_t room = readRoom(in);
    if (room == 0) co_return http::error::buffer_overflow;
    auto [rec, n] = co_await readSome(s, in.prepare(room));
    in.commit(n);
    if ((rec == asio::error::eof || rec == asio::ssl::error::stream_truncated) && p.need_eof()) {
      p.put_eof(rec);
      co_return rec;
    }
    if (rec == asio::error::eof) co_return http::error::partial_message;
    if (rec) co_return rec;
    if (feedBuffered(p, in, ec)) co_return ec;
  }
}

// Leaves the body set up for the writer to send the piece read into block.
void finishBodyPiece(requestParser& p, char* block) {
  auto& body = p.get().body();
  body.size = kBlockSize - body.size;
  body.data = block;
  body.more = !p.is_done();
}

// Reads the next piece of the agent's body into the block and leaves the
// body set up for the writer to send it.
asio::awaitable<error_code> readBodyPiece(clientConn& c, requestParser& p, char* block) {
  error_code ec = co_await readPiece(c.sock, c.in, p, block);
  finishBodyPiece(p, block);
  co_return ec;
}

// The same from what the agent's buffer holds already, without a read:
// false when the piece needs one (then readBodyPiece takes over).
bool bufferedBodyPiece(clientConn& c, requestParser& p, char* block, error_code& ec) {
  if (!pieceFromBuffer(p, c.in, block, ec)) return false;
  finishBodyPiece(p, block);
  return true;
}

// Reads one reply header (interim ones included) into the parser.
template <class Stream>
asio::awaitable<error_code> readReplyHeader(Stream& s, flatBuffer& in, replyParser& p) {
  for (;;) {
    if (in.size() > 0) {
      error_code ec;
      size_t n = p.put(in.data(), ec);
      in.consume(n);
      if (!ec && p.is_header_done()) co_return error_code{};
      if (ec && ec != http::error::need_more) co_return ec;
    }
    size_t room = readRoom(in);
    if (room == 0) co_return http::error::buffer_overflow;
    auto [ec, n] = co_await readSome(s, in.prepare(room));
    in.commit(n);
    if (ec == asio::error::eof && in.size() > 0) ec = http::error::partial_message;
    if (ec) co_return ec;
  }
}

bool deadConnection(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

// Methods whose requests carry a body: without one, they say so with a
// zero length, which servers that insist on a length accept.
bool bodyMethod(http::verb v) {
  return v == http::verb::post || v == http::verb::put || v == http::verb::patch;
}

// Sets up the reply header for the agent: hop-by-hop headers out, one
// Content-Length, chunked when the length is unknown (or the connection
// ends the body for an HTTP/1.0 agent), and what becomes of the connection.
void prepareReply(replyParser& rp, unsigned clientVersion, bool& keep) {
  auto& res = rp.get();
  removeHopByHop(res);
  auto length = rp.content_length();
  if (length) {
    // One Content-Length with one value passes as it came.
    size_t lengths = 0;
    bool list = false;
    for (const auto& f : res) {
      if (f.name() != http::field::content_length) continue;
      ++lengths;
      list = list || f.value().find(',') != std::string_view::npos;
    }
    if (lengths != 1 || list) res.set(http::field::content_length, std::to_string(*length));
  } else if (!rp.is_done()) {
    if (clientVersion == 11) {
      res.chunked(true);
    } else {
      keep = false;
    }
  }
  if (!keep) {
    res.set(http::field::connection, "close");
  } else if (clientVersion == 10) {
    res.set(http::field::connection, "keep-alive");
  }
  res.version(11);
}

// The exchange is split into coroutines that each hold one message writer:
// frames small enough for asio to recycle instead of taking them from the
// heap for every request.

// The request: header and the piece already read in one write, then the rest
// of the body as it arrives. False when it could not be sent whole.
template <class Stream>
asio::awaitable<bool> sendRequest(clientConn& c, requestParser& p, Stream& s, sendState& st,
                                  bool reused, exchangeResult& r) {
  pieceWriter<true> out(p.get());
  size_t n = st.firstPiece;
  for (;;) {
    error_code ec;
    if (!out.writeNow(s, st.block.data, n, p.is_done(), ec)) ec = co_await out.writeRest(s);
    if (ec) {
      r.err = error::of(netError("write", ec));
      r.retry = reused && st.replayable;
      co_return false;
    }
    if (p.is_done()) co_return true;
    if (!bufferedBodyPiece(c, p, st.block.data, ec)) {
      ec = co_await readBodyPiece(c, p, st.block.data);
    }
    if (ec) {
      r.err = error::of(netError("read request body", ec));
      r.clientBroken = true;
      r.agentFault = true;
      co_return false;
    }
    n = p.get().body().size;
  }
}

// The reply body, each piece written as soon as it is read, so a slow stream
// reaches the agent as it comes. The header goes at once when no body bytes
// came with it. Once the reply has been read whole the connection goes back
// to the pool at once, before the agent has it: another request may be
// waiting for one.
template <class Stream>
asio::awaitable<void> relayReply(clientConn& c, std::unique_ptr<upstreamConn>& held, Stream& s,
                                 replyParser& rp, sendState& st, exchangeResult& r) {
  upstreamConn& up = *held;
  auto& res = rp.get();
  auto releaseUpstream = [&] {
    if (rp.is_done() && rp.keep_alive() && up.in.size() == 0) {
      parkIdle(c.w.pool, std::move(held));
    }
  };
  pieceWriter<false> out(res);
  size_t n = 0;
  bool pending = !rp.is_done() && up.in.size() == 0;  // header alone first
  if (rp.is_done()) releaseUpstream();
  for (;;) {
    if (!rp.is_done() && !pending) {
      // A short body comes in with the header: no read, and no coroutine.
      error_code ec;
      if (!pieceFromBuffer(rp, up.in, st.block.data, ec)) {
        ec = co_await readPiece(s, up.in, rp, st.block.data);
      }
      if (ec) {
        r.aborted = true;
        co_return;
      }
      n = kBlockSize - res.body().size;
      if (rp.is_done()) releaseUpstream();
    }
    pending = false;
    error_code ec;
    if (!out.writeNow(c.sock, st.block.data, n, rp.is_done(), ec)) {
      ec = co_await out.writeRest(c.sock);
    }
    if (ec) {
      r.aborted = true;
      r.clientBroken = true;
      co_return;
    }
    n = 0;
    if (rp.is_done()) co_return;
  }
}

template <class Stream>
asio::awaitable<void> exchange(std::shared_ptr<clientConn> c, requestParser& p,
                               std::unique_ptr<upstreamConn>& held, Stream& s, sendState& st,
                               bool reused, bool head, unsigned clientVersion, exchangeResult& r) {
  upstreamConn& up = *held;
  if (!co_await sendRequest(*c, p, s, st, reused, r)) co_return;

  // The reply headers, within the time limit, skipping interim replies.
  beast::tcp_stream& low = up.lowest();
  timedEntry limit;
  enqueue(c->w.replyWaits, limit, low.socket());
  if (!watchHangUp(c, low)) {
    r.err = error::of("the agent disconnected");
    r.clientBroken = true;
    co_return;
  }
  std::optional<replyParser> rp;
  for (;;) {
    rp.emplace();
    rp->header_limit(kReplyHeaderLimit);
    rp->body_limit(boost::none);
    if (head) rp->skip(true);
    error_code ec = co_await readReplyHeader(s, up.in, *rp);
    if (ec) {
      unwatchHangUp(*c);
      if (c->gone) {
        r.err = error::of("the agent disconnected");
        r.clientBroken = true;
      } else if (limit.fired) {
        r.err = error::of("timeout awaiting response headers");
      } else {
        r.err = error::of(netError("read", ec));
        r.retry = reused && st.replayable && up.in.size() == 0 && deadConnection(ec);
      }
      co_return;
    }
    unsigned status = rp->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }
  unwatchHangUp(*c);
  limit.unlink();

  auto& res = rp->get();
  if (!rp->chunked() && hasField(res, http::field::transfer_encoding)) {
    r.err = error::of("unsupported transfer encoding");
    co_return;
  }
  // The relay never passes Upgrade on, so a switch of protocol answers
  // nothing it sent; relayed, it would leave the agent and the pooled
  // connection each speaking something else.
  if (res.result() == http::status::switching_protocols) {
    r.err = error::of("unexpected protocol switch");
    co_return;
  }
  bool keep = r.keepClient;
  prepareReply(*rp, clientVersion, keep);
  co_await relayReply(*c, held, s, *rp, st, r);
  if (!r.aborted) r.keepClient = keep;
}

}  // namespace

asio::awaitable<bool> forwardRequest(std::shared_ptr<clientConn> c, requestParser& p,
                                     requestPath path, bool keepAlive) {
  const relaySettings& settings = c->w.settings;
  const urlParts& u = settings.central.url;
  auto& req = p.get();
  const unsigned clientVersion = req.version();
  const bool head = req.method() == http::verb::head;

  std::string target;
  target.reserve(u.escapedPath.size() + path.raw.size() + u.query.size() + path.query.size() + 2);
  appendJoinedPath(target, u.escapedPath, path.raw);
  appendJoinedQuery(target, u.query, path.query);
  req.target(target);

  const bool chunked = p.chunked();
  const bool expectContinue =
      clientVersion == 11 && !p.is_done() && hasToken(req[http::field::expect], "100-continue");
  rewriteRequestHeaders(req, u.host, c->ip);
  // The framing the central server reads is the one the relay's parser read,
  // never what is left of the agent's headers after the rewrite.
  if (chunked) {
    req.chunked(true);
  } else if (auto length = p.content_length()) {
    req.content_length(*length);
  } else if (bodyMethod(req.method())) {
    req.content_length(0);
  }
  req.version(11);

  exchangeResult r;
  sendState st;
  if (!p.is_done()) {
    if (expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(kContinue), kTuple);
      if (ec) co_return false;
    }
    error_code ec;
    if (!bufferedBodyPiece(*c, p, st.block.data, ec)) {
      ec = co_await readBodyPiece(*c, p, st.block.data);
    }
    if (ec) {
      r.err = error::of(netError("read request body", ec));
      r.clientBroken = true;
      r.agentFault = true;
    }
    st.firstPiece = req.body().size;
  }
  st.replayable = p.is_done();

  if (r.err.ok() && u.scheme != "http" && u.scheme != "https") {
    r.err = error::of("unsupported protocol scheme \"" + u.scheme + "\"");
  }
  for (int attempt = 0; r.err.ok() && attempt < 2; ++attempt) {
    // A request read whole goes again on a fresh connection should the
    // kept one turn out closed, so it need not be probed first (a system
    // call per request).
    std::unique_ptr<upstreamConn> up;
    if (attempt == 0) {
      up = takeIdle(c->w.pool, !st.replayable);
      if (!up) {
        // Under load, exchanges finish all the time and their connections
        // come back: waiting a moment for one costs less than opening one
        // more, which the pool would have to close again soon after.
        up = co_await awaitReturned(c->w.pool, kDialPatience, !st.replayable);
      }
    }
    const bool reused = up != nullptr;
    if (!up) {
      r.err = co_await dial(settings.central, up);
      if (!r.err.ok()) break;
      checkOut(c->w.pool, *up);
    }
    r = exchangeResult{};
    r.keepClient = keepAlive;
    if (up->tls) {
      co_await exchange(c, p, up, *up->tls, st, reused, head, clientVersion, r);
    } else {
      co_await exchange(c, p, up, *up->plain, st, reused, head, clientVersion, r);
    }
    if (!r.retry) break;
    r.err = {};
  }

  if (r.aborted) {
    error_code ignored;
    c->sock.close(ignored);
    co_return false;
  }
  if (!r.err.ok()) {
    // The path as sent, decoded: the central path and the agent's joined.
    std::string_view sent = req.target();
    sent = sent.substr(0, sent.find('?'));
    std::string logPath;
    if (!decodePath(sent, logPath)) logPath = std::string(sent);
    if (r.agentFault) {
      logAgentFault(c->w.failures, c->ip, logPath, r.err.message);
    } else {
      logUnavailable(c->w.failures, c->ip, logPath, r.err.message);
    }
    if (r.clientBroken) co_return false;
    bool keep = keepAlive && p.is_done();
    ownReply reply{.status = "502 Bad Gateway",
                   .contentType = "text/plain; charset=utf-8",
                   .body = settings.unavailableBody,
                   .headOnly = head};
    if (!keep) {
      reply.conn = connHeader::close;
    } else if (clientVersion == 10) {
      reply.conn = connHeader::keepAlive;
    }
    bool written = co_await writeOwn(c->sock, reply);
    co_return keep&& written;
  }
  co_return r.keepClient&& p.is_done();
}

}  // namespace de::relay
