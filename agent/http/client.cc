// The agent's HTTP client on Boost.Beast and OpenSSL. Every step of a request
// runs asynchronously on the client's io_context, which the calling thread
// drives until the step completes, so one deadline bounds connect, handshake,
// write and read alike while the caller sees a plain blocking call.
#include "agent/http/client.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "agent/common/text.h"
#include "agent/common/url.h"
#include "agent/http/connection.h"
#include "agent/http/idle_pool.h"
#include "agent/http/record_sealing.h"
#include "agent/http/reply_sink.h"
#include "agent/platform/tls_peer.h"
#include "agent/platform/tls_roots.h"

namespace de::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using steady = std::chrono::steady_clock;
using errc = boost::system::error_code;

namespace {

constexpr size_t kChunk = 64 * 1024;          // body bytes taken from the parser at a time
constexpr uint32_t kHeaderLimit = 64 * 1024;  // reply status line and headers together

// The request line and header fields as they go on the wire.
std::string headerText(const bhttp::request<bhttp::empty_body>& req) {
  std::string out;
  bhttp::request_serializer<bhttp::empty_body> sr{req};
  errc ec;
  while (!sr.is_done() && !ec) {
    sr.next(ec, [&](errc&, const auto& buffers) {
      for (net::const_buffer b : beast::buffers_range_ref(buffers))
        out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

}  // namespace

class client {
 public:
  explicit client(const clientSettings& s);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  response send(const std::string& target, const headerList& headers, std::string_view body);

 private:
  // What one attempt on one connection produced.
  struct attempt {
    bool gotStatus = false;
    bool nothingSent = false;  // failed before any byte of the request left
    bool reusable = false;
    int status = 0;
    std::string body;
    std::string date;
    errc ec;
    std::string stage;
  };

  template <class Start>
  errc await(Start start);
  error dial(const urlParts& u, const std::string& origin, steady::time_point deadline,
             std::unique_ptr<connection>& out);
  template <class Buffers>
  errc sendAll(beast::tcp_stream& lowest, const Buffers& data, size_t& sent);
  template <class Stream>
  attempt roundTrip(Stream& s, beast::tcp_stream& lowest, const std::string& head,
                    std::string_view body, bool gzip, steady::time_point deadline);

  clientSettings settings_;
  net::io_context ioc_{1};
  ssl::context tlsContext_{ssl::context::tls_client};
  std::unique_ptr<char[]> chunk_{new char[kChunk]};
  BIO* records_ = nullptr;  // collects sealed TLS records; made on the first TLS request
  // Last, so that its connections close before the context they run on.
  idlePool idle_{settings_.maxIdle, settings_.idleTimeout};
};

client::client(const clientSettings& s) : settings_(s) {
  // Without usable roots every handshake fails verification, which is the
  // error the caller sees; nothing to report here.
  errc ignored;
  if (settings_.insecure) {
    tlsContext_.set_verify_mode(ssl::verify_none, ignored);
  } else {
    platform::useSystemRoots(tlsContext_.native_handle()).ignore();
    tlsContext_.set_verify_mode(ssl::verify_peer, ignored);
  }
}

client::~client() {
  BIO_free(records_);
}

// Starts one asynchronous operation and runs the io_context until it is done.
// Every socket operation carries the stream's deadline, so this returns in time.
template <class Start>
errc client::await(Start start) {
  std::optional<errc> result;
  start([&result](errc ec, auto&&...) { result = ec; });
  ioc_.restart();
  while (!result && ioc_.run_one() > 0) {
  }
  return result.value_or(net::error::operation_aborted);
}

error client::dial(const urlParts& u, const std::string& origin, steady::time_point deadline,
                   std::unique_ptr<connection>& out) {
  // Name resolution runs outside the io_context's sockets, so it gets its own
  // wait; a late answer lands in shared state and is ignored.
  struct resolution {
    bool done = false;
    errc ec;
    tcp::resolver::results_type results;
  };
  auto res = std::make_shared<resolution>();
  tcp::resolver resolver(ioc_);
  resolver.async_resolve(u.hostname, u.port, [res](errc ec, tcp::resolver::results_type r) {
    res->done = true;
    res->ec = ec;
    res->results = std::move(r);
  });
  ioc_.restart();
  while (!res->done && ioc_.run_one_until(deadline) > 0) {
  }
  if (!res->done) {
    resolver.cancel();
    return error::of("lookup " + u.hostname + ": timeout");
  }
  if (res->ec) return error::of("lookup " + u.hostname + ": " + res->ec.message());

  auto c = std::make_unique<connection>();
  c->origin = origin;
  if (u.tls) {
    c->tls.emplace(ioc_, tlsContext_);
  } else {
    c->plain.emplace(ioc_);
  }
  beast::tcp_stream& stream = c->lowest();
  stream.expires_at(deadline);
  errc ec = await([&](auto h) { stream.async_connect(res->results, std::move(h)); });
  if (ec) return error::of("dial tcp " + u.host + ": " + ec.message());
  // Switching the mode back and forth for every idle check would cost three
  // system calls per request; asynchronous operations work either way.
  errc ignored;
  stream.socket().non_blocking(true, ignored);
  // A request is written whole and then waits for its reply: with Nagle's
  // algorithm its last partial segment would wait for the server's delayed
  // acknowledgement, some 40 ms per exchange.
  stream.socket().set_option(tcp::no_delay(true), ignored);

  if (u.tls) {
    SSL* ssl = c->tls->native_handle();
    if (error e = platform::setTlsPeer(ssl, u.hostname, !settings_.insecure); !e.ok()) return e;
    stream.expires_at(deadline);
    ec = await([&](auto h) { c->tls->async_handshake(ssl::stream_base::client, std::move(h)); });
    if (ec) {
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK && !settings_.insecure) {
        return error::of(std::string("tls: certificate rejected: ") +
                         X509_verify_cert_error_string(verify));
      }
      return error::of("tls handshake: " + ec.message());
    }
  }
  out = std::move(c);
  return {};
}

// Writes all of data on the socket; sent grows by what the socket took.
template <class Buffers>
errc client::sendAll(beast::tcp_stream& lowest, const Buffers& data, size_t& sent) {
  return await([&](auto h) {
    net::async_write(lowest, data, [&sent, h = std::move(h)](errc ec, size_t n) mutable {
      sent += n;
      h(ec);
    });
  });
}

template <class Stream>
client::attempt client::roundTrip(Stream& s, beast::tcp_stream& lowest, const std::string& head,
                                  std::string_view body, bool gzip, steady::time_point deadline) {
  attempt a;
  lowest.expires_at(deadline);
  size_t written = 0;
  // Header and body leave in one write: over TLS a gather write would put
  // the header in a small record of its own, then the body.
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    std::array<net::const_buffer, 2> parts{net::buffer(head), net::buffer(body)};
    a.ec = sendAll(lowest, parts, written);
  } else {
    auto write = [&](std::string_view sealed) {
      return sendAll(lowest, net::buffer(sealed.data(), sealed.size()), written);
    };
    sendSealed to{&write, [](void* ctx, std::string_view sealed) {
                    return (*static_cast<decltype(write)*>(ctx))(sealed);
                  }};
    a.ec = sealAndSend(s.native_handle(), records_, head, body, to);
  }
  if (a.ec) {
    a.nothingSent = written == 0;
    a.stage = "write";
    return a;
  }

  beast::flat_buffer buf;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> p;
  for (;;) {
    p.emplace();
    p->header_limit(kHeaderLimit);
    p->body_limit(boost::none);  // the sink stops at the reply limit
    lowest.expires_at(deadline);
    a.ec = await([&](auto h) { bhttp::async_read_header(s, buf, *p, std::move(h)); });
    if (a.ec) {
      a.stage = "read reply";
      return a;
    }
    int st = p->get().result_int();
    if (st < 100) {
      // "000" and the like parse but name no outcome; callers read status 0
      // as "no reply", so this is a failed exchange, not a status.
      a.ec = bhttp::error::bad_status;
      a.stage = "read reply";
      return a;
    }
    if (st > 199 || st == 101) break;
    // An interim reply (100 Continue and the like) precedes the real one.
  }
  a.gotStatus = true;
  a.status = p->get().result_int();
  a.date = std::string(p->get()[bhttp::field::date]);

  bool gzipped = gzip && equalFold(p->get()[bhttp::field::content_encoding], "gzip");
  replySink sink(settings_.replyLimit, gzipped);
  errc ec;
  while (!p->is_done() && !sink.full()) {
    p->get().body().data = chunk_.get();
    p->get().body().size = kChunk;
    lowest.expires_at(deadline);
    ec = await([&](auto h) { bhttp::async_read(s, buf, *p, std::move(h)); });
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = kChunk - p->get().body().size;
    if (!sink.put(chunk_.get(), n) || ec) break;
  }
  a.body = std::move(sink.out);
  // Only a connection whose reply ended cleanly where its framing said can
  // carry the next request.
  a.reusable = !ec && !sink.broken() && p->is_done() && p->keep_alive() && buf.size() == 0 &&
               a.status != 101;
  return a;
}

response client::send(const std::string& text, const headerList& headers, std::string_view body) {
  urlParts u;
  if (error e = parseUrl(text, u); !e.ok()) return {0, {}, std::move(e), {}};
  if (u.scheme != "http" && u.scheme != "https") {
    return {0,
            {},
            error::of("Post \"" + redactUrl(text) + "\": unsupported protocol scheme \"" +
                      u.scheme + "\""),
            {}};
  }
  auto deadline = steady::now() + settings_.timeout;
  auto failure = [&](std::string why) {
    return response{0, {}, error::of("Post \"" + redactUrl(text) + "\": " + why), {}};
  };

  bool gzip = true;
  for (const auto& [name, value] : headers) {
    if (!sendableHeaderValue(value)) return failure("invalid header field value for " + name);
    // A caller that asks for an encoding itself reads it itself.
    if (equalFold(name, "Accept-Encoding")) gzip = false;
  }
  std::string head;
  // The library throws for a field it cannot hold; that is this request's
  // failure, never the caller's.
  try {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::post, requestTarget(u), 11};
    req.set(bhttp::field::host, u.host);
    if (gzip) req.set(bhttp::field::accept_encoding, "gzip");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.content_length(body.size());
    head = headerText(req);
  } catch (const std::exception& e) {
    return failure(std::string("request header: ") + e.what());
  }

  std::string origin = (u.tls ? "https://" : "http://") + u.hostname + ":" + u.port;
  // A kept connection found closed before any byte of the request left
  // carries nothing; the request then goes on a new one. Once bytes left, the
  // server may have acted on them, and a signed request sent twice would be a
  // replay: that failure is the exchange's error.
  for (bool mayRetry = true;;) {
    std::unique_ptr<connection> c = mayRetry ? idle_.take(origin) : nullptr;
    bool reused = c != nullptr;
    if (!c) {
      if (error e = dial(u, origin, deadline, c); !e.ok()) return failure(e.message);
    }
    attempt a = c->tls ? roundTrip(*c->tls, c->lowest(), head, body, gzip, deadline)
                       : roundTrip(*c->plain, c->lowest(), head, body, gzip, deadline);
    if (a.gotStatus) {
      if (a.reusable) idle_.keep(std::move(c));
      return response{a.status, std::move(a.body), {}, std::move(a.date)};
    }
    bool timedOut = a.ec == beast::error::timeout;
    if (reused && a.nothingSent && !timedOut) {
      mayRetry = false;
      continue;
    }
    if (timedOut) {
      return failure("timeout after " + std::to_string(settings_.timeout.count()) +
                     " ms awaiting the reply");
    }
    return failure(a.stage + ": " + a.ec.message());
  }
}

bool sendableHeaderValue(std::string_view value) {
  if (value.size() > kMaxHeaderValue) return false;
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::shared_ptr<client> newClient(const clientSettings& settings) {
  return std::make_shared<client>(settings);
}

std::shared_ptr<client> newClient(bool insecure) {
  clientSettings s;
  s.insecure = insecure;
  return newClient(s);
}

response send(client& c, const std::string& url, const headerList& headers, std::string_view body) {
  return c.send(url, headers, body);
}

}  // namespace de::http
