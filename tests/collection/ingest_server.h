// A small HTTP server on 127.0.0.1 standing in for the central server in the
// collection tests: it answers enrollment with 404 (so uploads go out with
// the bearer token), records every ingest upload and answers it with the
// status a test chooses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/json/value.h"

namespace de::testing {

struct upload {
  std::string auth;        // the Authorization header
  bool heartbeat = false;  // "lines" was null
  bool hasHealth = false;
  std::vector<std::string> lines;  // the decoded lines
};

class ingestServer {
 public:
  // Status for the n-th upload that carries lines (0-based); 200 by default.
  std::function<int(size_t batchIndex, const upload&)> decide;

  ingestServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ingestServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<upload> uploads() {
    std::lock_guard<std::mutex> g(mu_);
    return uploads_;
  }
  // Uploads that carried lines, in arrival order.
  std::vector<upload> batches() {
    std::vector<upload> out;
    for (auto& u : uploads())
      if (!u.heartbeat) out.push_back(u);
    return out;
  }
  size_t heartbeats() {
    size_t n = 0;
    for (auto& u : uploads()) n += u.heartbeat;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    uploads_.clear();
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Reads into buf until it holds at least n bytes; false on close or stop.
  bool fill(int fd, std::string& buf, size_t n) {
    char tmp[65536];
    while (buf.size() < n) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (stop_) return false;
      if (r <= 0) continue;
      ssize_t got = ::read(fd, tmp, sizeof tmp);
      if (got <= 0) return false;
      buf.append(tmp, size_t(got));
    }
    return true;
  }

  static std::string header(const std::string& head, const std::string& name) {
    std::string lower;
    for (char c : head) lower += char(std::tolower(static_cast<unsigned char>(c)));
    size_t k = lower.find("\r\n" + name + ":");
    if (k == std::string::npos) return "";
    size_t start = k + name.size() + 3;
    size_t end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }

  void serve(int fd) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(fd, buf, buf.size() + 1)) return;
      }
      std::string head = buf.substr(0, end);
      size_t length = std::stoul("0" + header(head, "content-length"));
      if (!fill(fd, buf, end + 4 + length)) return;
      std::string body = buf.substr(end + 4, length);
      buf.erase(0, end + 4 + length);
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));

      int status = 404;
      std::string reply = "{}";
      if (path == "/api/ingest") {
        upload u;
        u.auth = header(head, "authorization");
        json::document doc;
        if (doc.parse(body)) {
          json::value lines = doc.root().find("lines");
          u.heartbeat = lines.isNull();
          for (size_t i = 0; i < lines.size(); i++) u.lines.emplace_back(lines.at(i).asString());
          u.hasHealth = doc.root().find("health").isObject();
        }
        std::lock_guard<std::mutex> g(mu_);
        status = 200;
        if (!u.heartbeat && decide) status = decide(batchCount_, u);
        if (!u.heartbeat) batchCount_++;
        reply = status == 200 ? "{\"accepted\":" + std::to_string(u.lines.size()) + "}"
                              : "{\"error\":\"refused\"}";
        uploads_.push_back(std::move(u));
      }
      std::string out = "HTTP/1.1 " + std::to_string(status) +
                        " X\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(reply.size()) + "\r\n\r\n" + reply;
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<upload> uploads_;
  size_t batchCount_ = 0;
};

}  // namespace de::testing
