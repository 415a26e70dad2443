#include "faults/fault_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace faults {

namespace {

using steady = std::chrono::steady_clock;

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Waits up to ms for bytes; returns what recv returned, or -2 on a timeout.
ssize_t recvWithin(int fd, char* buf, size_t n, int ms) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, ms);
  if (r == 0) return -2;
  if (r < 0) return -1;
  return ::recv(fd, buf, n, 0);
}

std::string headerValue(const std::string& head, const char* name) {
  size_t len = std::strlen(name);
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (head.size() - pos > len && strncasecmp(head.c_str() + pos, name, len) == 0 &&
        head[pos + len] == ':') {
      size_t v = pos + len + 1, e = head.find("\r\n", v);
      std::string value = head.substr(v, e == std::string::npos ? std::string::npos : e - v);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return "";
}

std::string replyBytes(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " Front\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

}  // namespace

front::front(int centralPort) : centralPort_(centralPort) {
  ::signal(SIGPIPE, SIG_IGN);
  int fd = listenOn(0);
  if (fd < 0) throw std::runtime_error("front listen");
  port_ = portOf(fd);
  listenFd_ = fd;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

front::~front() {
  stop_ = true;
  acceptor_.join();
  closeListener();
  {
    std::lock_guard lk(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.thread.join();
}

void front::openListener() {
  if (listenFd_ >= 0) return;
  // The same port again: the agent's server address does not change.
  for (int i = 0; i < 50 && listenFd_ < 0; i++) {
    int fd = listenOn(port_);
    if (fd >= 0) {
      listenFd_ = fd;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void front::closeListener() {
  int fd = listenFd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void front::set(frontMode m) {
  mode_ = m;
  if (m == frontMode::refuse) {
    closeListener();
    std::lock_guard lk(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  } else {
    openListener();
  }
}

std::vector<double> front::giveUps() const {
  std::lock_guard lk(mu_);
  return giveUps_;
}

void front::acceptLoop() {
  while (!stop_) {
    int lfd = listenFd_.load();
    if (lfd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_++;
    std::lock_guard lk(mu_);
    // Finished connections are joined as new ones come: a long run makes many.
    std::erase_if(workers_, [](worker& w) {
      if (!*w.done) return false;
      w.thread.join();
      return true;
    });
    open_.push_back(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          serve(fd);
                          *done = true;
                        }),
                        done});
  }
}

bool front::pass(const std::string& head, const std::string& body, int& status,
                 std::string& reply) {
  // The request as the agent sent it, asking for a plain reply and a closed
  // connection so the reply ends with the stream.
  std::string out = head.substr(0, head.find("\r\n") + 2);
  size_t pos = out.size();
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    if (strncasecmp(line.c_str(), "Accept-Encoding:", 16) == 0 ||
        strncasecmp(line.c_str(), "Connection:", 11) == 0 || line.empty())
      continue;
    out += line + "\r\n";
  }
  out += "Connection: close\r\n\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(centralPort_));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !sendAll(fd, out)) {
    ::close(fd);
    return false;
  }
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = recvWithin(fd, buf, sizeof buf, 20000);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  ::close(fd);
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.size() < 12) return false;
  status = std::atoi(in.c_str() + 9);
  reply = in.substr(end + 4);
  return true;
}

void front::serve(int fd) {
  std::string in;
  char buf[65536];
  for (;;) {
    // One request: headers, then a body of Content-Length bytes.
    size_t end;
    bool gone = false;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recvWithin(fd, buf, sizeof buf, 200);
      if (n == -2) {
        if (stop_) gone = true;
        if (gone) break;
        continue;
      }
      if (n <= 0) {
        gone = true;
        break;
      }
      in.append(buf, size_t(n));
    }
    if (gone) break;
    std::string head = in.substr(0, end);
    size_t length = size_t(std::atoll(headerValue(head, "Content-Length").c_str()));
    in.erase(0, end + 4);
    while (in.size() < length) {
      ssize_t n = recvWithin(fd, buf, sizeof buf, 5000);
      if (n <= 0) {
        gone = true;
        break;
      }
      in.append(buf, size_t(n));
    }
    if (gone) break;
    std::string body = in.substr(0, length);
    in.erase(0, length);
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    requests_++;
    bool enroll = target == "/api/agent/enroll";
    enrollments_ += enroll;
    uploads_ += target == "/api/ingest";
    frontMode m = mode_.load();
    if (enroll && m != frontMode::hostileKeys) m = frontMode::healthy;
    if (!headerValue(head, "X-Injected").empty()) injected_++;
    auto started = steady::now();

    if (m == frontMode::hostileKeys) {
      if (enroll) {
        int n = hostileKeys_++;
        std::string id = n % 2 ? std::string("k_a\\r\\nX-Injected: yes") : std::string(70000, 'k');
        std::string key = "{\"key_id\":\"" + id +
                          "\",\"secret\":\"s\",\"expires\":1900000000,\"agent_id\":\"x\"}";
        if (!sendAll(fd, replyBytes(200, key))) break;
        continue;
      }
      if (target == "/api/ingest") {
        if (!sendAll(fd, replyBytes(401, "{\"error\":\"chave desconhecida\"}"))) break;
        continue;
      }
    }

    if (m == frontMode::refuse) break;
    if (m == frontMode::fail500) {
      if (!sendAll(fd, replyBytes(500, "{\"error\":\"falha interna\"}"))) break;
      continue;
    }
    if (m == frontMode::silent) {
      // Read and drop whatever comes until the agent hangs up or the fault ends.
      for (;;) {
        ssize_t n = recvWithin(fd, buf, sizeof buf, 100);
        if (n == -2) {
          if (stop_ || mode_.load() != frontMode::silent) break;
          continue;
        }
        if (n <= 0) {
          std::lock_guard lk(mu_);
          giveUps_.push_back(std::chrono::duration<double>(steady::now() - started).count());
        }
        break;
      }
      break;
    }
    if (m == frontMode::reject401 && target == "/api/ingest") {
      if (!sendAll(fd, replyBytes(401, "{\"error\":\"chave desconhecida\"}"))) break;
      continue;
    }

    int status = 0;
    std::string reply;
    if (!pass(head, body, status, reply)) break;
    if (m == frontMode::healthy || m == frontMode::fail500 || m == frontMode::reject401 ||
        m == frontMode::hostileKeys) {
      if (!sendAll(fd, replyBytes(status, reply))) break;
      continue;
    }
    if (m == frontMode::cutBody) {
      std::string all = replyBytes(status, reply);
      sendAll(fd, all.substr(0, all.size() - reply.size() / 2 - 1));
      break;
    }
    if (m == frontMode::badGzip) {
      std::string junk = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + std::string(200, '\x7f');
      if (!sendAll(fd, replyBytes(status, junk, "Content-Encoding: gzip\r\n"))) break;
      continue;
    }
    if (m == frontMode::huge) {
      const int64_t pad = int64_t(1) << 30;
      std::string start = "HTTP/1.1 " + std::to_string(status) +
                          " Front\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(int64_t(reply.size()) + pad) + "\r\n\r\n" + reply;
      int64_t sent = 0;
      if (sendAll(fd, start)) {
        std::string spaces(1 << 16, ' ');
        while (sent < pad && !stop_ && sendAll(fd, spaces)) {
          sent += int64_t(spaces.size());
          hugeBytes_ += int64_t(spaces.size());
        }
      }
      if (sent < pad) break;
      continue;
    }
    if (m == frontMode::dribble) {
      std::string all = replyBytes(status, reply);
      bool hungUp = false;
      for (size_t i = 0; i < all.size() && !stop_ && mode_.load() == frontMode::dribble; i++) {
        if (!sendAll(fd, all.substr(i, 1))) {
          hungUp = true;
          break;
        }
        // A second between bytes, watching for the agent hanging up.
        ssize_t n = recvWithin(fd, buf, sizeof buf, 1000);
        if (n == 0 || n == -1) {
          hungUp = true;
          break;
        }
      }
      if (hungUp) {
        std::lock_guard lk(mu_);
        giveUps_.push_back(std::chrono::duration<double>(steady::now() - started).count());
      }
      break;
    }
  }
  std::lock_guard lk(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace faults
