#include "tools/central/admin_token.h"

#include <algorithm>
#include <cmath>

#include "agent/common/text.h"
#include "agent/platform/platform.h"
#include "tools/central/crypto.h"

namespace de::central {

namespace {

// From this many wrong tokens on, each further one shuts its address out,
// for 2 seconds first and twice as long as before with each further one, up
// to kLongestBlock seconds; tries while shut out are not checked. An
// address's count is forgotten kFailureMemory seconds after its latest
// failure, and the table holds at most kMaxFailureAddresses addresses, so it
// stays small whoever fills it.
constexpr int kFreeFailures = 5;
constexpr double kLongestBlock = 300;
constexpr double kFailureMemory = 3600;
constexpr size_t kMaxFailureAddresses = 4096;

void forgetOldFailures(adminToken& t, double now) {
  std::erase_if(t.failures, [&](const auto& f) { return now - f.second.last > kFailureMemory; });
}

}  // namespace

error readAdminToken(const centralOptions& opts, adminToken& out) {
  std::string token = opts.consoleToken;
  if (!opts.consoleTokenFile.empty()) {
    if (error e = platform::readWholeFile(opts.consoleTokenFile, token); !e.ok())
      return error::of("console token file " + opts.consoleTokenFile + ": " + e.message);
    token = std::string(trimSpace(token));
  } else if (token.empty()) {
    return {};
  }
  if (token.empty()) return error::of("the console token is empty");
  out.digest = sha256Hex(token);
  return {};
}

bool adminTokenMatches(const adminToken& t, std::string_view given) {
  // Digests have one length whatever was sent, so the comparison's time
  // says nothing about the token.
  return !t.digest.empty() && !given.empty() && equalConstantTime(sha256Hex(given), t.digest);
}

double adminTokenBlockedFor(const adminToken& t, std::string_view peer, double now) {
  auto it = t.failures.find(peer);
  return it == t.failures.end() ? 0 : std::max(0.0, it->second.blockedUntil - now);
}

void adminTokenFailed(adminToken& t, std::string_view peer, double now) {
  auto it = t.failures.find(peer);
  if (it == t.failures.end()) {
    if (t.failures.size() >= kMaxFailureAddresses) forgetOldFailures(t, now);
    if (t.failures.size() >= kMaxFailureAddresses) {
      auto oldest = std::min_element(t.failures.begin(), t.failures.end(), [](auto& a, auto& b) {
        return a.second.last < b.second.last;
      });
      t.failures.erase(oldest);
    }
    it = t.failures.emplace(std::string(peer), tokenFailures{}).first;
  } else if (now - it->second.last > kFailureMemory) {
    it->second = {};
  }
  tokenFailures& f = it->second;
  f.count++;
  f.last = now;
  if (f.count >= kFreeFailures)
    f.blockedUntil = now + std::min(kLongestBlock, std::ldexp(1.0, f.count - kFreeFailures + 1));
}

void adminTokenAccepted(adminToken& t, std::string_view peer) {
  auto it = t.failures.find(peer);
  if (it != t.failures.end()) t.failures.erase(it);
}

}  // namespace de::central
