// A raw connection to the server, for requests a well-behaved client never
// sends, and the head of such a request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "central/central_harness.h"

namespace de::testing {

// For what a well-behaved client never sends: a head announcing a body
// that never comes, a body that never ends.
class rawConn {
 public:
  // From 127.0.0.1, or from another loopback address, which the server
  // takes for another peer.
  explicit rawConn(int port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~rawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // The status of the first answer within the time; 0 when none came.
  int status(std::chrono::milliseconds within) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + within;
    while (got.find("\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return 0;
      char buf[512];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      got.append(buf, size_t(n));
    }
    if (got.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(got.c_str() + 9);
  }
  // True when the server closed the connection within the time.
  bool closedWithin(std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  // Everything that arrives within the time, up to the peer's close.
  std::string readFor(std::chrono::milliseconds within) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return got;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, size_t(n));
    }
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline std::string head(const std::string& method, const std::string& target,
                        const headerList& headers, uint64_t length) {
  std::string h = method + " " + target + " HTTP/1.1\r\nHost: central.test\r\n";
  for (auto& [name, value] : headers) h += name + ": " + value + "\r\n";
  return h + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

}  // namespace de::testing
