// The built program in relay mode on 127.0.0.1, in front of a server URL,
// for tests of what reaches the server through a site relay.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "central/central_harness.h"
#include "support/temp_dir.h"

namespace de::testing {

// A port nothing listens on now, for a program that takes no port 0.
inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

inline bool accepting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class runningRelay {
 public:
  explicit runningRelay(const std::string& central) : port_(freePort()) {
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    std::string logPath = log();
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = freopen(logPath.c_str(), "w", stdout);
      if (f) dup2(fileno(stdout), 2);
      execl(DE_BINARY, DE_BINARY, "--relay", "--listen", listen.c_str(), "--server",
            central.c_str(), (char*)nullptr);
      _exit(127);
    }
    if (!eventually([&] { return accepting(port_); }))
      ADD_FAILURE() << "relay did not start:\n" << readText(logPath);
  }
  ~runningRelay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int ws = 0;
    waitpid(pid_, &ws, 0);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return dir_ / "relay.log"; }

 private:
  tempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace de::testing
