// What the relay tests drive: the built program in relay mode as a child
// process, a small HTTP server standing in for the central server on
// 127.0.0.1, and a raw-socket client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace relaytest {

// A port on 127.0.0.1 that nothing listens on right now.
int freePort();

// ---- the stand-in central server ----

struct seenRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  int connection = 0;  // which upstream connection carried it (1, 2, ...)

  // The first value of a header (case-insensitive name), or "" when absent.
  std::string header(const std::string& name) const;
  size_t count(const std::string& name) const;
};

// A connection as the handler sees it: raw writes and reads.
struct upstreamConn {
  int fd = -1;
  void* ssl = nullptr;  // SSL*, for a TLS upstream
  bool send(const std::string& bytes) const;
};

class upstream {
 public:
  // The handler answers one request by writing to the connection; it returns
  // false to close the connection afterwards.
  using handler = std::function<bool(const seenRequest&, const upstreamConn&)>;

  // tlsCert/tlsKey: PEM files; empty for plain HTTP.
  explicit upstream(handler h = nullptr, std::string tlsCert = "", std::string tlsKey = "");
  ~upstream();
  int port() const { return port_; }
  std::vector<seenRequest> requests();
  int connections() const { return connections_.load(); }
  // Raw bytes received so far on all connections (headers and bodies).
  size_t bytesReceived() const { return bytes_.load(); }
  // Reads that brought bytes, all connections together: each takes what the
  // relay's writes have put there meanwhile, up to 16 KiB.
  size_t reads() const { return reads_.load(); }
  // Blocks until at least n requests have arrived (false after the timeout).
  bool waitRequests(size_t n, std::chrono::milliseconds timeout);

  // The default answer: 200 with body "ok <target>" and a length.
  static bool echo(const seenRequest& r, const upstreamConn& c);

 private:
  void acceptLoop();
  void serve(int fd, int number);

  handler handler_;
  std::string cert_, key_;
  void* tls_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<size_t> bytes_{0};
  std::atomic<size_t> reads_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<seenRequest> seen_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
};

// ---- the relay under test ----

class relayProcess {
 public:
  // Starts DE_BINARY --relay --listen <listen> --server <server> [--insecure]
  // with extra environment entries ("NAME=value").
  relayProcess(const std::string& server, const std::string& listen, bool insecure = false,
               std::vector<std::string> env = {});
  ~relayProcess();
  // Waits until the listen port accepts connections or the process ends.
  bool waitListening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end; returns its exit status, or -1 on timeout.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  // Lines of standard output that are not the two banner lines.
  std::vector<std::string> logLines() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int status_ = -1;
  std::string dir_;
};

// ---- the client side ----

struct response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // the body ended as its framing said
  std::string header(const std::string& name) const;
  size_t count(const std::string& name) const;
};

class client {
 public:
  // from: the local address to connect from (another loopback address, so
  // the relay sees another peer); the system's choice when null.
  explicit client(int port, const char* from = nullptr);
  ~client();
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Half-closes the connection: the peer sees the end of the request stream.
  void finishSending();
  // Closing resets the connection instead of leaving it in TIME_WAIT (for
  // clients that open many thousands of connections).
  void resetOnClose();
  // Reads one response (the body by its length, chunks, or to the end of the
  // connection). A response to HEAD has no body.
  response read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads whatever arrives within the time (at least one byte unless closed).
  std::string readSome(std::chrono::milliseconds timeout);
  // True when the relay closed the connection within the time.
  bool closedWithin(std::chrono::milliseconds timeout);
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// A stand-in central server and a relay pointed at it (base: path and query
// appended to the central URL; env: the relay's extra environment entries).
struct site {
  explicit site(upstream::handler h = nullptr, const std::string& base = "",
                std::vector<std::string> env = {})
      : up(std::move(h)),
        port(freePort()),
        relay("http://127.0.0.1:" + std::to_string(up.port()) + base,
              "127.0.0.1:" + std::to_string(port), false, std::move(env)) {
    listening = relay.waitListening(port);
  }
  upstream up;
  int port;
  relayProcess relay;
  bool listening = false;
};

// GET-style request bytes with Host and an optional body.
std::string request(const std::string& method, const std::string& target,
                    const std::string& extraHeaders = "", const std::string& body = "");

}  // namespace relaytest
