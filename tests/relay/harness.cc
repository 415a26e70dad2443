#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace relaytest {

namespace {

bool iequal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string headerOf(const std::vector<std::pair<std::string, std::string>>& hs,
                     const std::string& name) {
  for (auto& [k, v] : hs) {
    if (iequal(k, name)) return v;
  }
  return "";
}

size_t countOf(const std::vector<std::pair<std::string, std::string>>& hs,
               const std::string& name) {
  size_t n = 0;
  for (auto& [k, v] : hs) n += iequal(k, name);
  return n;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int listenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A byte source over a plain or TLS socket, for the stand-in server.
struct reader {
  int fd;
  SSL* ssl;
  std::atomic<size_t>* counted;
  std::atomic<size_t>* reads;
  std::string buf;
  bool more() {
    char tmp[16384];
    ssize_t n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    *counted += static_cast<size_t>(n);
    ++*reads;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool line(std::string& out) {
    for (;;) {
      size_t p = buf.find("\r\n");
      if (p != std::string::npos) {
        out = buf.substr(0, p);
        buf.erase(0, p + 2);
        return true;
      }
      if (!more()) return false;
    }
  }
  bool exact(size_t n, std::string& out) {
    while (buf.size() < n) {
      if (!more()) return false;
    }
    out.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }
};

bool readRequest(reader& r, seenRequest& req) {
  std::string line;
  if (!r.line(line)) return false;
  std::istringstream first(line);
  first >> req.method >> req.target;
  for (;;) {
    if (!r.line(line)) return false;
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(name, value);
  }
  if (iequal(headerOf(req.headers, "Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (!r.line(line)) return false;
      size_t n = std::stoul(line, nullptr, 16);
      if (n == 0) {
        while (r.line(line) && !line.empty()) {
        }
        return true;
      }
      if (!r.exact(n, req.body) || !r.line(line)) return false;
    }
  }
  std::string cl = headerOf(req.headers, "Content-Length");
  if (!cl.empty()) return r.exact(std::stoul(cl), req.body);
  return true;
}

}  // namespace

int freePort() {
  int port = 0;
  int fd = listenLoopback(port);
  ::close(fd);
  return port;
}

std::string seenRequest::header(const std::string& name) const {
  return headerOf(headers, name);
}
size_t seenRequest::count(const std::string& name) const {
  return countOf(headers, name);
}
std::string response::header(const std::string& name) const {
  return headerOf(headers, name);
}
size_t response::count(const std::string& name) const {
  return countOf(headers, name);
}

bool upstreamConn::send(const std::string& bytes) const {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ssl ? SSL_write(static_cast<SSL*>(ssl), bytes.data() + off,
                                static_cast<int>(bytes.size() - off))
                    : ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool upstream::echo(const seenRequest& r, const upstreamConn& c) {
  std::string body = "ok " + r.target;
  return c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

upstream::upstream(handler h, std::string tlsCert, std::string tlsKey)
    : handler_(h ? std::move(h) : handler(echo)),
      cert_(std::move(tlsCert)),
      key_(std::move(tlsKey)) {
  if (!cert_.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM);
    tls_ = ctx;
  }
  listenFd_ = listenLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

upstream::~upstream() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

void upstream::acceptLoop() {
  while (!stop_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    int number = ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void upstream::serve(int fd, int number) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  reader r{fd, ssl, &bytes_, &reads_, {}};
  upstreamConn conn{fd, ssl};
  for (;;) {
    seenRequest req;
    req.connection = number;
    if (!readRequest(r, req)) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(req);
    }
    cv_.notify_all();
    if (!handler_(req, conn)) break;
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

std::vector<seenRequest> upstream::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

bool upstream::waitRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

// ---- relayProcess ----

relayProcess::relayProcess(const std::string& server, const std::string& listen, bool insecure,
                           std::vector<std::string> env) {
  char tmpl[] = "/tmp/relaytest.XXXXXX";
  dir_ = mkdtemp(tmpl);
  std::vector<std::string> args = {DE_BINARY, "--relay", "--listen", listen, "--server", server};
  if (insecure) args.push_back("--insecure");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Entries given here replace inherited ones of the same name.
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (auto& mine : env) replaced |= mine.rfind(name, 0) == 0;
    if (!replaced) envs.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn(&pid_, DE_BINARY, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
}

relayProcess::~relayProcess() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

bool relayProcess::waitListening(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    if (status_ < 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      return false;
    }
    client probe(port);
    if (probe.ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int relayProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string relayProcess::out() const {
  return slurp(dir_ + "/out");
}
std::string relayProcess::err() const {
  return slurp(dir_ + "/err");
}

std::vector<std::string> relayProcess::logLines() const {
  std::vector<std::string> lines;
  std::istringstream in(out());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Nydo EDR Relay") != std::string::npos ||
        line.find("aponte os agentes") != std::string::npos) {
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

// ---- client ----

client::client(int port, const char* from) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

client::~client() {
  close();
}

void client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool client::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool client::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

void client::finishSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void client::resetOnClose() {
  linger l{1, 0};
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::string client::readSome(std::chrono::milliseconds timeout) {
  if (buf_.empty()) fill(std::chrono::steady_clock::now() + timeout);
  std::string out;
  out.swap(buf_);
  return out;
}

bool client::closedWithin(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

response client::read(bool head, std::chrono::milliseconds timeout) {
  response r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return r;
  }
  std::string head_ = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  std::istringstream in(head_);
  std::string line, version;
  std::getline(in, line);
  std::istringstream first(line);
  first >> version >> r.status;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) {
    r.complete = true;
    return r;
  }
  if (iequal(r.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return r;
      }
      size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
      buf_.erase(0, eol + 2);
      while (buf_.size() < n + 2) {
        if (!fill(deadline)) {
          r.body += buf_.substr(0, std::min(n, buf_.size()));
          return r;
        }
      }
      r.body += buf_.substr(0, n);
      buf_.erase(0, n + 2);
      if (n == 0) {
        r.complete = true;
        return r;
      }
    }
  }
  std::string cl = r.header("Content-Length");
  if (!cl.empty()) {
    size_t n = std::stoul(cl);
    while (buf_.size() < n) {
      if (!fill(deadline)) break;
    }
    r.body = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, r.body.size());
    r.complete = r.body.size() == n;
    return r;
  }
  while (fill(deadline)) {
  }
  r.body.swap(buf_);
  r.complete = eof_;
  return r;
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& extraHeaders, const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: relay.test\r\n" + extraHeaders;
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

}  // namespace relaytest
