// Runs the real nydo-central on 127.0.0.1 (port 0, read back from its ready
// file) and talks to it the way an agent does: raw HTTP requests, signed here
// with OpenSSL directly so that these tests share no code with the agent's
// signing or the server's checking.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace de::testing {

inline std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string sha256(const std::string& data) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

inline std::string hmac(const std::string& key, const std::string& msg) {
  unsigned char md[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), (const unsigned char*)msg.data(), msg.size(), md,
       &len);
  return hex(md, len);
}

inline int64_t unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

inline std::string freshNonce() {
  static int counter = 0;
  return "n" + std::to_string(getpid()) + "x" + std::to_string(unixNow()) + "x" +
         std::to_string(++counter);
}

// An issued key as the test holds it.
struct testKey {
  std::string id;
  std::string secret;
};

// The four signature headers for a request, with the values the test chose.
struct signature {
  std::string ts, nonce, sig;
};

inline signature signFor(const testKey& k, const std::string& path, const std::string& body,
                         int64_t ts = 0, std::string nonce = "") {
  signature s;
  s.ts = std::to_string(ts ? ts : unixNow());
  s.nonce = nonce.empty() ? freshNonce() : nonce;
  s.sig = hmac(k.secret, s.ts + "\n" + s.nonce + "\n" + path + "\n" + sha256(body));
  return s;
}

struct httpReply {
  int status = 0;
  std::string body;
};

using headerList = std::vector<std::pair<std::string, std::string>>;

using httpRequest = boost::beast::http::request<boost::beast::http::string_body>;

inline httpRequest makeRequest(const std::string& method, const std::string& host,
                               const std::string& target, const std::string& body,
                               const headerList& headers) {
  namespace http = boost::beast::http;
  httpRequest req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, host);
  for (auto& [name, value] : headers) req.insert(name, value);
  req.body() = body;
  req.prepare_payload();
  return req;
}

// One request and its reply over a connected stream, plain or TLS.
template <class Stream>
httpReply roundTrip(Stream& stream, const httpRequest& req) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return {int(res.result_int()), res.body()};
}

inline httpReply rawPost(const std::string& host, int port, const std::string& target,
                         const std::string& body, const headerList& headers,
                         const std::string& method = "POST") {
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(20));
  stream.connect(resolver.resolve(host, std::to_string(port)));
  httpRequest req = makeRequest(method, host, target, body, headers);
  req.set(beast::http::field::content_type, "application/json");
  httpReply reply = roundTrip(stream, req);
  beast::error_code ec;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  return reply;
}

// Rows of a query on the server's database, each column as text ("" for NULL).
inline std::vector<std::vector<std::string>> query(const std::string& db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    sqlite3_close(h);
    return rows;
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto p = (const char*)sqlite3_column_text(st, i);
        row.push_back(p ? std::string(p, sqlite3_column_bytes(st, i)) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

// Waits up to ten seconds for a condition that the server makes true.
template <class Fn>
bool eventually(Fn fn) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fn();
}

// The admin token of the servers that tests queue commands on through
// /admin/commands (given with --console-token).
inline const std::string kTestAdminToken = "admin-token-for-tests-3c9e51";

// One nydo-central process with its own folder, database and log.
class runningCentral {
 public:
  explicit runningCentral(std::vector<std::string> extra, std::string listen = "127.0.0.1:0")
      : host_(listen.rfind("[::1]", 0) == 0 ? "::1" : "127.0.0.1") {
    std::vector<std::string> args = {DE_CENTRAL, "--listen",     listen,        "--db",
                                     db(),       "--ready-file", dir_ / "ready"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string logPath = log();
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = freopen(logPath.c_str(), "w", stdout);
      if (f) dup2(fileno(stdout), 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    bool ready = eventually([&] {
      std::string text = readText(dir_ / "ready");
      if (text.empty() || text.back() != '\n') return false;
      port_ = std::stoi(text);
      return true;
    });
    if (!ready) ADD_FAILURE() << "nydo-central did not start:\n" << readText(logPath);
  }
  // A server that does not end cleanly on SIGTERM (a crash, a sanitizer
  // report) fails the test that ran it.
  ~runningCentral() {
    if (pid_ > 0 && stop() != 0)
      ADD_FAILURE() << "nydo-central exited with " << status_ << ":\n" << readText(log());
  }

  // Stops the server (SIGTERM) and returns its exit status.
  int stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int ws = 0;
    waitpid(pid_, &ws, 0);
    pid_ = -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return status_;
  }

  std::string db() const { return dir_ / "central.db"; }
  std::string log() const { return dir_ / "log.txt"; }
  std::string path(const std::string& name) const { return dir_ / name; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  httpReply post(const std::string& target, const std::string& body,
                 const headerList& headers = {}) const {
    return rawPost(host_, port_, target, body, headers);
  }
  httpReply bearer(const std::string& target, const std::string& body,
                   const std::string& token) const {
    return post(target, body, {{"Authorization", "Bearer " + token}});
  }
  // Queues commands through the admin door with the admin token.
  httpReply admin(const std::string& body, const std::string& token = kTestAdminToken) const {
    return post("/admin/commands", body, {{"Authorization", "Bearer " + token}});
  }
  // Signs for `signedPath` (by default the target itself) and posts.
  httpReply postSigned(const testKey& k, const std::string& target, const std::string& body,
                       const std::string& signedPath = "") const {
    signature s = signFor(k, signedPath.empty() ? target : signedPath, body);
    return withSignature(k.id, s, target, body);
  }
  httpReply withSignature(const std::string& keyID, const signature& s, const std::string& target,
                          const std::string& body) const {
    return post(target, body,
                {{"X-Nydo-Key", keyID},
                 {"X-Nydo-Ts", s.ts},
                 {"X-Nydo-Nonce", s.nonce},
                 {"X-Nydo-Sig", s.sig}});
  }

 private:
  tempDir dir_;
  std::string host_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
};

}  // namespace de::testing
