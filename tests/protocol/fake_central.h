// A scripted central server for the protocol tests, and an agent record wired
// to it. Replies are scripted per path: queued one-off replies first, then the
// path's standing reply, else 404. Every request is recorded by the server.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/http/client.h"
#include "agent/protocol/exchange.h"
#include "agent/protocol/ingest.h"
#include "agent/protocol/key_store.h"
#include "protocol/test_servers.h"
#include "support/temp_dir.h"

namespace de::testing {

class fakeCentral {
 public:
  fakeCentral() : srv_([this](const request& r) { return answer(r); }) {}

  // The standing reply of a path.
  void on(const std::string& path, reply r) {
    std::lock_guard lk(mu_);
    standing_[path] = std::move(r);
  }
  void on(const std::string& path, int status, std::string body) {
    on(path, reply{status, std::move(body)});
  }
  // A reply used once, before the standing one.
  void once(const std::string& path, int status, std::string body) {
    std::lock_guard lk(mu_);
    queued_[path].push_back(reply{status, std::move(body)});
  }

  std::string url() const { return srv_.url(); }
  std::vector<request> requests() const { return srv_.requests(); }
  // The requests to one path, in order.
  std::vector<request> requests(const std::string& path) const {
    std::vector<request> out;
    for (auto& r : srv_.requests()) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  }
  // The request paths in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (auto& r : srv_.requests()) out.push_back(r.target);
    return out;
  }

 private:
  reply answer(const request& r) {
    std::lock_guard lk(mu_);
    if (auto q = queued_.find(r.target); q != queued_.end() && !q->second.empty()) {
      reply out = q->second.front();
      q->second.pop_front();
      return out;
    }
    if (auto s = standing_.find(r.target); s != standing_.end()) return s->second;
    return reply{404, "{}"};
  }

  std::mutex mu_;
  std::map<std::string, reply> standing_;
  std::map<std::string, std::deque<reply>> queued_;
  server srv_;  // last: its threads call answer() once it is built
};

// The protocol parts of an agent as newAgent would build them, with a fixed
// identity, talking to the given server and keeping keys.json in a
// temporary folder.
struct testLink {
  tempDir dir;
  protocol::centralLink link;
  protocol::keyStore keys;

  explicit testLink(const std::string& server) {
    link.server = server;
    link.host = "HOST-01";
    link.ident.AgentID = "win-0a1b2c3d";
    link.ident.IP = "127.0.0.1";
    link.ident.OsVersion = "";
    link.client = http::newClient(false);
    keys.path = protocol::keysPath(dir.path);
  }
  std::string keysFile() const { return readText(keys.path); }
  bool keysFileExists() const { return std::filesystem::exists(keys.path); }
};

// An upload without a health object.
inline protocol::postResult send(testLink& a, const sourceCfg& s,
                                 const std::vector<std::string_view>& lines) {
  return protocol::post(a.link, a.keys, s, lines, nullptr);
}

// A source with the given token.
inline sourceCfg source(const std::string& token, const std::string& path = "/nonexistent/*.jsonl",
                        const std::string& vendor = "rustinel") {
  sourceCfg s;
  s.Vendor = vendor;
  s.Path = path;
  s.Token = token;
  return s;
}

inline std::string keyReplyBody(const std::string& id, const std::string& secret,
                                double expires = 1800000000,
                                const std::string& agentID = "win-0a1b2c3d") {
  return R"({"key_id":")" + id + R"(","secret":")" + secret + R"(","expires":)" +
         std::to_string(static_cast<int64_t>(expires)) + R"(,"agent_id":")" + agentID + R"("})";
}

// True when the request carries a valid signature of its body for the path,
// made with the key's secret.
inline bool signedWith(const request& r, const std::string& path, const protocol::key& k) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string nonce = r.header("X-Nydo-Nonce"), ts = r.header("X-Nydo-Ts");
  if (nonce.size() != 18 || ts.empty() || r.header("X-Nydo-Key") != k.KeyID) return false;
  // Each nonce letter's position is a random byte that yields that letter.
  std::array<unsigned char, 18> random{};
  for (size_t i = 0; i < 18; i++) {
    size_t pos = alphabet.find(nonce[i]);
    if (pos == std::string_view::npos) return false;
    random[i] = static_cast<unsigned char>(pos);
  }
  protocol::signature s = protocol::signWith(path, r.body, k, std::stoll(ts), random);
  return s.sig == r.header("X-Nydo-Sig");
}

// Log lines written while the callable ran, without their time stamps.
template <class F>
std::vector<std::string> logged(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    // "YYYY-MM-DD HH:MM:SS " is 20 bytes.
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    pos = nl + 1;
  }
  return lines;
}

}  // namespace de::testing
