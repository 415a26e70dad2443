// CPU of the agent's HTTP client for one ingest-sized upload over http and
// over https on a kept connection, measured on the calling thread alone (the
// client runs every step there), so the server's decryption is not counted.
// The difference between the two is what TLS adds per byte shipped. Each
// figure is given as the minimum over repetitions as well as the median: on a
// shared machine the minimum is the run that nothing else disturbed. The
// reported rate is body bytes per CPU second: CPU-s/GiB is 1 / (GiB/s).
//
//   build/post_bench --benchmark_repetitions=9
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/http/client.h"
#include "agent/platform/platform.h"

namespace {

// An upload shaped like the agent's: 500 alert lines of about 400 bytes.
std::string payload() {
  std::string body = R"({"vendor":"wazuh","host":"HOST-01","version":"3.1-go","lines":[)";
  for (int i = 0; i < 500; ++i) {
    if (i) body += ',';
    body += R"("{\"timestamp\":\"2026-12-16T01:02:03.)" + std::to_string(100 + i % 900) +
            R"(+0000\",\"rule\":{\"level\":7,\"description\":\"sshd: authentication failed for )"
            R"(user \u003cadmin\u003e \u0026 retry\",\"id\":\"5710\",\"firedtimes\":)" +
            std::to_string(i) +
            R"(,\"groups\":[\"syslog\",\"sshd\",\"authentication_failed\"]},\"agent\":{\"id\":)"
            R"(\"001\",\"name\":\"ws-fin-1\",\"ip\":\"10.20.1.2\"},\"data\":{\"srcip\":)"
            R"(\"203.0.113.9\",\"srcport\":\"4242\",\"dstuser\":\"admin\"}}")";
  }
  body += R"(],"agent_id":"win-0a1b2c3d"})";
  return body;
}

// A self-signed certificate for 127.0.0.1 on a fresh P-256 key.
void useThrowawayCert(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  bool ok = key && X509_sign(x, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, x) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("bench certificate");
}

// Reads each request's header and Content-Length body, drops the body and
// answers 200 with "{}", on one connection at a time, plain or TLS.
class sinkServer {
 public:
  explicit sinkServer(bool tls) {
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      useThrowawayCert(ctx_);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("bench listen");
    }
    url_ = std::string(tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/ingest";
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~sinkServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  const std::string& url() const { return url_; }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = nullptr;
      if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) ERR_clear_error();
      }
      serve(fd, ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  static void serve(int fd, SSL* ssl) {
    std::vector<char> buf(256 * 1024);
    auto recv = [&]() -> long {
      return ssl ? SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))
                 : ::recv(fd, buf.data(), buf.size(), 0);
    };
    static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    std::string head;
    for (;;) {
      size_t end;
      long n = 0;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if ((n = recv()) <= 0) return;
        head.append(buf.data(), static_cast<size_t>(n));
      }
      size_t length = 0;
      for (size_t at = 0; (at = head.find("\r\n", at)) < end; at += 2) {
        if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0) {
          length = std::stoul(head.substr(at + 17));
        }
      }
      size_t have = std::min(length, head.size() - end - 4);
      head.erase(0, end + 4 + have);
      for (size_t left = length - have; left > 0; left -= std::min(left, size_t(n))) {
        if ((n = recv()) <= 0) return;
        if (static_cast<size_t>(n) > left) head.append(buf.data() + left, n - left);
      }
      bool sent = ssl ? SSL_write(ssl, kReply, sizeof kReply - 1) > 0
                      : ::send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL) > 0;
      if (!sent) return;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::string url_;
  std::thread thread_;
};

void postUpload(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  de::platform::tuneMemory();  // the heap settings the agent runs with
  sinkServer server(tls);
  std::string body = payload();
  auto client = de::http::newClient(true);
  de::http::headerList headers{{"Content-Type", "application/json"}};
  // The connection and its handshake are set up before the clock runs.
  if (de::http::send(*client, server.url(), headers, body).status != 200) {
    state.SkipWithError("no reply from the bench server");
    return;
  }
  for (auto _ : state) {
    de::http::response r = de::http::send(*client, server.url(), headers, body);
    if (r.status != 200) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetLabel(std::string(tls ? "https" : "http") + ", body " + std::to_string(body.size()) +
                 " bytes");
}

double minimum(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

BENCHMARK(postUpload)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", minimum);

}  // namespace
