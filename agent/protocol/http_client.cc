// The agent's HTTP client on Boost.Beast and OpenSSL. Every step of a request
// runs asynchronously on the client's io_context, which the calling thread
// drives until the step completes, so one deadline bounds connect, handshake,
// write and read alike while the caller sees a plain blocking call.
#include "agent/protocol/http_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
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

bool isIPAddress(const std::string& host) {
  errc ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Decoded reply bytes, at most `limit` of them, gunzipped on the way in when
// the reply is gzip-encoded. Concatenated gzip members decode as one stream.
class replySink {
 public:
  replySink(size_t limit, bool gzip) : limit_(limit), gzip_(gzip) {
    if (gzip_ && inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) broken_ = true;
  }
  ~replySink() {
    if (gzip_) inflateEnd(&z_);
  }
  replySink(const replySink&) = delete;
  replySink& operator=(const replySink&) = delete;

  bool full() const { return out.size() >= limit_; }
  bool broken() const { return broken_; }

  // Takes the next body bytes; false once the encoded stream is corrupt.
  bool put(const char* data, size_t n) {
    if (broken_) return false;
    if (!gzip_) {
      out.append(data, std::min(n, limit_ - std::min(limit_, out.size())));
      return true;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    unsigned char tmp[16 * 1024];
    while (!full()) {
      z_.next_out = tmp;
      z_.avail_out = sizeof tmp;
      int r = inflate(&z_, Z_NO_FLUSH);
      size_t got = sizeof tmp - z_.avail_out;
      out.append(reinterpret_cast<char*>(tmp), std::min(got, limit_ - out.size()));
      if (r == Z_STREAM_END) {
        // Another member may follow in this or a later chunk.
        inflateReset(&z_);
        if (z_.avail_in == 0) return true;
        continue;
      }
      if (r == Z_BUF_ERROR) return true;  // needs more input
      if (r != Z_OK) {
        broken_ = true;
        return false;
      }
      if (z_.avail_in == 0 && z_.avail_out != 0) return true;
    }
    return true;
  }

  std::string out;

 private:
  size_t limit_;
  bool gzip_;
  bool broken_ = false;
  z_stream z_{};
};

// A write-only BIO that appends what the TLS session writes to the string
// its data points at. Sealed records collect there and leave in a few large
// socket writes. A memory BIO would zero-fill every growth and wipe the old
// bytes on each regrowth and when freed, and its reset keeps the bytes it
// was told not to clear, so that the next read sends them again.
int sinkWrite(BIO* b, const char* data, int n) {
  auto* out = static_cast<std::string*>(BIO_get_data(b));
  if (!out) return -1;
  out->append(data, static_cast<size_t>(n));
  return n;
}

long sinkCtrl(BIO*, int cmd, long, void*) {
  // Nothing is ever held back, so a flush has nothing to do; every other
  // query (pending bytes, kernel TLS, ...) is answered "no".
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int sinkCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* sinkMethod() {
  static BIO_METHOD* method = [] {
    int index = BIO_get_new_index();
    BIO_METHOD* m =
        index < 0 ? nullptr : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "sealed records");
    if (m && (BIO_meth_set_write(m, sinkWrite) != 1 || BIO_meth_set_ctrl(m, sinkCtrl) != 1 ||
              BIO_meth_set_create(m, sinkCreate) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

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

// A connection to one origin; kept idle between requests when the server
// allows it.
struct connection {
  std::string origin;  // "http://host:port": which requests may reuse it
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  steady::time_point idleSince;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

class client {
 public:
  explicit client(const clientSettings& s);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  response post(const std::string& target, const headerList& headers, std::string_view body);

 private:
  // What one attempt on one connection produced.
  struct attempt {
    bool gotStatus = false;
    bool nothingSent = false;  // failed before any byte of the request left
    bool reusable = false;
    int status = 0;
    std::string body;
    errc ec;
    std::string stage;
  };

  template <class Start>
  errc await(Start start);
  error dial(const urlParts& u, const std::string& origin, steady::time_point deadline,
             std::unique_ptr<connection>& out);
  template <class Buffers>
  errc sendAll(beast::tcp_stream& lowest, const Buffers& data, size_t& sent);
  errc sealAndSend(SSL* ssl, beast::tcp_stream& lowest, std::string_view head,
                   std::string_view body, size_t& sent);
  template <class Stream>
  attempt roundTrip(Stream& s, beast::tcp_stream& lowest, const std::string& head,
                    std::string_view body, bool gzip, steady::time_point deadline);
  std::unique_ptr<connection> take(const std::string& origin);
  void keep(std::unique_ptr<connection> c);
  void closeIdleLoop();

  clientSettings settings_;
  net::io_context ioc_{1};
  ssl::context tlsContext_{ssl::context::tls_client};
  std::unique_ptr<char[]> chunk_{new char[kChunk]};
  BIO* sink_ = nullptr;  // collects sealed TLS records; made on the first TLS request

  // Idle connections, oldest first. Shared with the closing thread.
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<connection>> idle_;
  bool stopping_ = false;
  std::thread closer_;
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
  closer_ = std::thread([this] { closeIdleLoop(); });
}

client::~client() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  closer_.join();
  idle_.clear();
  BIO_free(sink_);
}

// Closes idle connections whose time is up, so that none lingers while the
// agent sleeps between cycles.
void client::closeIdleLoop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    auto now = steady::now();
    std::erase_if(idle_, [&](const std::unique_ptr<connection>& c) {
      return now - c->idleSince >= settings_.idleTimeout;
    });
    // Nothing set aside after now can be due before now + the idle timeout,
    // so keep() never has to wake this thread: a wake-up per request would
    // cost two context switches on the upload path.
    auto next = idle_.empty() ? now + settings_.idleTimeout
                              : idle_.front()->idleSince + settings_.idleTimeout;
    wake_.wait_until(lk, next);
  }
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

// The newest idle connection to origin that is still open at the far end.
std::unique_ptr<connection> client::take(const std::string& origin) {
  for (;;) {
    std::unique_ptr<connection> c;
    {
      std::lock_guard lk(mu_);
      auto now = steady::now();
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin == origin && now - (*it)->idleSince < settings_.idleTimeout) {
          c = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!c) return nullptr;
    // An idle connection has nothing to read: end of stream, an error or stray
    // bytes (a TLS close alert) mean the server is done with it.
    // The socket stays non-blocking from its dial on, so this costs one call.
    errc ec;
    char probe;
    c->lowest().socket().receive(net::buffer(&probe, 1), tcp::socket::message_peek, ec);
    if (ec == net::error::would_block) return c;
  }
}

void client::keep(std::unique_ptr<connection> c) {
  {
    std::lock_guard lk(mu_);
    c->idleSince = steady::now();
    idle_.push_back(std::move(c));
    while (idle_.size() > settings_.maxIdle) idle_.erase(idle_.begin());
  }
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
    // "https://:443" names this machine, whose certificate has no empty name.
    if (u.hostname.empty() && !settings_.insecure) {
      return error::of("tls: no host name to check the certificate against");
    }
    bool ip = isIPAddress(u.hostname);
    // Servers pick their certificate by name; addresses are never sent as one.
    if (!ip && !u.hostname.empty()) SSL_set_tlsext_host_name(ssl, u.hostname.c_str());
    if (!settings_.insecure) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, u.hostname.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, u.hostname.c_str(), 0);
      }
    }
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

// Sends a request over TLS as few large socket writes of full records.
// Written through the stream, each 16 KiB record would cost a send, a poll
// and a timer update of its own. Here the records are sealed into a buffer
// and leave in writes of about kSealed bytes; the first record carries the
// header and the start of the body, so no small record goes out alone.
// The session is the stream's: only its output side is pointed at the buffer
// for the length of the write, when the stream has nothing of its own queued.
// The buffer lives for one request: the heap keeps its memory for the next
// one within a cycle and hands it back between cycles.
errc client::sealAndSend(SSL* ssl, beast::tcp_stream& lowest, std::string_view head,
                         std::string_view body, size_t& sent) {
  constexpr size_t kRecord = 16 * 1024, kSealed = 256 * 1024;
  if (!sink_) {
    const BIO_METHOD* method = sinkMethod();
    sink_ = method ? BIO_new(method) : nullptr;
    if (!sink_) return net::error::no_memory;
  }
  BIO* wire = SSL_get_wbio(ssl);
  if (!wire || BIO_ctrl_wpending(wire) != 0 || !BIO_up_ref(wire)) return net::error::no_memory;
  if (!BIO_up_ref(sink_)) {
    BIO_free(wire);
    return net::error::no_memory;
  }
  std::string sealed;
  // Records add a few dozen bytes each to what they carry.
  sealed.reserve(std::min(head.size() + body.size(), kSealed) + kRecord);
  BIO_set_data(sink_, &sealed);
  SSL_set0_wbio(ssl, sink_);  // drops the session's own reference to `wire`
  auto seal = [&](const char* p, size_t n) -> errc {
    while (n > 0) {
      size_t done = 0;
      if (SSL_write_ex(ssl, p, n, &done) != 1) {
        return errc(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
      }
      p += done;
      n -= done;
    }
    return {};
  };
  auto flush = [&]() -> errc {
    if (sealed.empty()) return {};
    errc ec = sendAll(lowest, net::buffer(sealed), sent);
    sealed.clear();
    return ec;
  };
  std::string first(head);
  size_t lead = first.size() < kRecord ? std::min(body.size(), kRecord - first.size()) : 0;
  first.append(body.substr(0, lead));
  body.remove_prefix(lead);
  errc ec = seal(first.data(), first.size());
  // Each write carries about kSealed bytes; the first also the header's record.
  while (!ec && !body.empty()) {
    size_t n = std::min(body.size(), kSealed - std::min(sealed.size(), kRecord));
    ec = seal(body.data(), n);
    body.remove_prefix(n);
    if (!ec) ec = flush();
  }
  if (!ec) ec = flush();
  SSL_set0_wbio(ssl, wire);  // takes our reference back and drops the session's to sink_
  BIO_set_data(sink_, nullptr);
  return ec;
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
    a.ec = sealAndSend(s.native_handle(), lowest, head, body, written);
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

response client::post(const std::string& text, const headerList& headers, std::string_view body) {
  urlParts u;
  if (error e = parseUrl(text, u); !e.ok()) return {0, {}, std::move(e)};
  if (u.scheme != "http" && u.scheme != "https") {
    return {0,
            {},
            error::of("Post \"" + redactUrl(text) + "\": unsupported protocol scheme \"" +
                      u.scheme + "\"")};
  }
  auto deadline = steady::now() + settings_.timeout;
  auto failure = [&](std::string why) {
    return response{0, {}, error::of("Post \"" + redactUrl(text) + "\": " + why)};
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
    std::unique_ptr<connection> c = mayRetry ? take(origin) : nullptr;
    bool reused = c != nullptr;
    if (!c) {
      if (error e = dial(u, origin, deadline, c); !e.ok()) return failure(e.message);
    }
    attempt a = c->tls ? roundTrip(*c->tls, c->lowest(), head, body, gzip, deadline)
                       : roundTrip(*c->plain, c->lowest(), head, body, gzip, deadline);
    if (a.gotStatus) {
      if (a.reusable) keep(std::move(c));
      return response{a.status, std::move(a.body), {}};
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

response post(client& c, const std::string& url, const headerList& headers, std::string_view body) {
  return c.post(url, headers, body);
}

}  // namespace de::http
