// Small HTTP/1.1 servers on 127.0.0.1 for the protocol tests: plain or TLS
// (with a certificate made at run time), each request answered by a handler
// that may also misbehave: gzip the reply, send raw bytes, hang up, drop a
// kept-alive connection silently, or never answer at all.
//
// Blocking sockets, one thread per connection; everything a test reads back
// (requests, connection counts) is guarded by the server's mutex.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace de::testing {

using headerPairs = std::vector<std::pair<std::string, std::string>>;

inline bool sameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct request {
  std::string method, target, version;
  headerPairs headers;  // as received, in order
  std::string body;
  int connection = 0;  // 1 for the first TCP connection the server accepted, and so on

  // The first value of the named header, "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (sameFold(n, name)) return v;
    }
    return "";
  }
  int headerCount(std::string_view name) const {
    return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                          [&](const auto& h) { return sameFold(h.first, name); }));
  }
};

struct reply {
  reply() = default;
  reply(int status, std::string body) : status(status), body(std::move(body)) {}

  int status = 200;
  std::string body;
  headerPairs headers;     // extra headers
  bool gzip = false;       // body sent gzip-encoded with Content-Encoding: gzip
  bool close = false;      // "Connection: close", then the connection is closed
  bool dropAfter = false;  // closed right after the reply without saying so
  bool hangUp = false;     // closed without any answer
  bool silent = false;     // never answered; the connection stays open until the server stops
  std::string raw;         // sent verbatim instead of a formed reply, then the connection closes
};

using handler = std::function<reply(const request&)>;

inline std::string gzipBytes(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A self-signed certificate and its key, both PEM.
struct testCert {
  std::string certPem, keyPem;
};

// Makes a certificate for one name: "IP:127.0.0.1" or "DNS:example.test".
inline testCert makeCert(const std::string& subjectAltName) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1 + static_cast<long>(::time(nullptr) % 100000));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  std::string cn = subjectAltName.substr(subjectAltName.find(':') + 1);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subjectAltName},
                            std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, pkey, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  testCert c;
  c.certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.keyPem = pem(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(pkey);
  return c;
}

class server {
 public:
  // A plain HTTP server.
  explicit server(handler h) : handler_(std::move(h)) { start(); }
  // An HTTPS server presenting cert.
  server(handler h, const testCert& cert) : handler_(std::move(h)) {
    tls_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    if (SSL_CTX_use_certificate(tls_, x) != 1 || SSL_CTX_use_PrivateKey(tls_, k) != 1) {
      throw std::runtime_error("test server certificate");
    }
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    start();
  }
  ~server() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : workers_) w.thread.join();
    ::close(listener_);
    if (tls_) SSL_CTX_free(tls_);
  }
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:port" (https for a TLS server), no trailing "/".
  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  std::vector<request> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // TCP connections accepted so far.
  int connections() const { return accepted_; }
  // Connections that the client closed while the server waited for a request.
  int closedByClient() const { return closedByClient_; }

 private:
  // One accepted connection, plain or TLS.
  struct conn {
    int fd;
    SSL* ssl = nullptr;
    long recv(char* buf, size_t n) {
      if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
      return ::recv(fd, buf, n, 0);
    }
    bool send(std::string_view data) {
      while (!data.empty()) {
        long n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                     : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
  };

  void start() {
    ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(2)
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("test server listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int number = ++accepted_;
      std::lock_guard lk(mu_);
      // Finished connection threads are joined as new ones come, so that a
      // long-lived server (a fuzz run) does not pile them up.
      std::erase_if(workers_, [](worker& w) {
        if (!*w.done) return false;
        w.thread.join();
        return true;
      });
      open_.push_back(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, fd, number, done] {
                            serve(fd, number);
                            *done = true;
                          }),
                          done});
    }
  }

  void serve(int fd, int number) {
    conn c{fd};
    if (tls_) {
      c.ssl = SSL_new(tls_);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        finish(c);
        return;
      }
    }
    std::string in;
    for (;;) {
      request r;
      if (!readRequest(c, in, r)) {
        if (in.empty() && !stopping_) ++closedByClient_;
        break;
      }
      r.connection = number;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(r);
      }
      reply out = handler_(r);
      if (out.hangUp) break;
      if (out.silent) {
        char sink[4096];
        while (c.recv(sink, sizeof sink) > 0) {
        }
        break;
      }
      if (!out.raw.empty()) {
        c.send(out.raw);
        break;
      }
      if (!c.send(format(out)) || out.close || out.dropAfter) break;
    }
    finish(c);
  }

  void finish(conn& c) {
    if (c.ssl) SSL_free(c.ssl);
    std::lock_guard lk(mu_);
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    open_.erase(std::remove(open_.begin(), open_.end(), c.fd), open_.end());
  }

  static std::string format(const reply& r) {
    std::string body = r.gzip ? gzipBytes(r.body) : r.body;
    std::string s = "HTTP/1.1 " + std::to_string(r.status) + " Fixture\r\n";
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (r.gzip) s += "Content-Encoding: gzip\r\n";
    if (r.close) s += "Connection: close\r\n";
    for (const auto& [n, v] : r.headers) s += n + ": " + v + "\r\n";
    s += "\r\n";
    return s + body;
  }

  // Reads one request (headers and a Content-Length body); bytes past it stay in `in`.
  static bool readRequest(conn& c, std::string& in, request& r) {
    char buf[16384];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      long n = c.recv(buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string_view head(in.data(), end);
    size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = line.substr(sp2 + 1);
    size_t length = 0;
    while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
      size_t next = head.find("\r\n", lineEnd + 2);
      std::string_view h =
          head.substr(lineEnd + 2,
                      next == std::string_view::npos ? std::string_view::npos : next - lineEnd - 2);
      size_t colon = h.find(':');
      std::string name(h.substr(0, colon)), value(h.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      if (sameFold(name, "Content-Length")) length = std::stoul(value);
      r.headers.emplace_back(std::move(name), std::move(value));
      lineEnd = next;
    }
    in.erase(0, end + 4);
    while (in.size() < length) {
      long n = c.recv(buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    r.body = in.substr(0, length);
    in.erase(0, length);
    return true;
  }

  handler handler_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closedByClient_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<request> requests_;
  std::vector<int> open_;
  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<worker> workers_;
};

// A handler that answers every request with the same reply.
inline handler always(reply r) {
  return [r](const request&) { return r; };
}

}  // namespace de::testing
