#include "agent/relay/keep_limits.h"

#include <string>

#include "agent/common/text.h"
#include "agent/io/log.h"
#include "agent/platform/platform.h"

namespace de::relay {

namespace {

constexpr uint64_t kMostAllowed = 1'000'000'000;

bool isDigit(char ch) {
  return ch >= '0' && ch <= '9';
}

// Reads digits into value; false when there are none or the value passes
// kMostAllowed. Returns where it stopped in `at`.
bool readWhole(std::string_view s, size_t& at, uint64_t& value) {
  size_t from = at;
  value = 0;
  while (at < s.size() && isDigit(s[at])) {
    value = value * 10 + uint64_t(s[at] - '0');
    if (value > kMostAllowed) return false;
    ++at;
  }
  return at > from;
}

void logInvalid(const char* name, const std::string& value, const std::string& fallback) {
  logf("[!] relay: valor inválido em %s: \"%s\" — usando o padrão %s",
       {name, logSafe(value, 200), fallback});
}

}  // namespace

bool parseMaxRequests(std::string_view text, uint32_t& out) {
  std::string_view s = trimSpace(text);
  size_t at = 0;
  uint64_t v = 0;
  if (!readWhole(s, at, v) || at != s.size()) return false;
  out = uint32_t(v);
  return true;
}

bool parseMaxAge(std::string_view text, std::chrono::milliseconds& out) {
  std::string_view s = trimSpace(text);
  size_t at = 0;
  uint64_t whole = 0;
  if (!readWhole(s, at, whole)) return false;
  uint64_t ms = 0;
  bool nonZero = whole > 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t from = at;
    for (uint64_t scale = 100; at < s.size() && isDigit(s[at]); ++at, scale /= 10) {
      ms += uint64_t(s[at] - '0') * scale;  // digits past milliseconds add nothing
      nonZero = nonZero || s[at] != '0';
    }
    if (at == from) return false;
  }
  if (at != s.size()) return false;
  // A time above zero that rounds down to nothing would read as "no limit",
  // the opposite of what was asked for.
  if (nonZero && whole == 0 && ms == 0) return false;
  out = std::chrono::milliseconds(int64_t(whole * 1000 + ms));
  return true;
}

keepLimits readKeepLimits() {
  keepLimits k;
  if (std::string v = platform::getEnv(kMaxRequestsVariable); !v.empty()) {
    if (!parseMaxRequests(v, k.maxRequests)) {
      k.maxRequests = kDefaultMaxRequests;
      logInvalid(kMaxRequestsVariable, v, std::to_string(kDefaultMaxRequests));
    }
  }
  if (std::string v = platform::getEnv(kMaxAgeVariable); !v.empty()) {
    if (!parseMaxAge(v, k.maxAge)) {
      k.maxAge = kDefaultMaxAge;
      logInvalid(kMaxAgeVariable, v, formatNumber(double(kDefaultMaxAge.count()) / 1000) + " s");
    }
  }
  return k;
}

connQuota startQuota(const keepLimits& limits, std::minstd_rand& rng, steadyTime now) {
  connQuota q;
  q.maxRequests = limits.maxRequests;
  if (limits.maxAge.count() > 0) {
    int64_t most = limits.maxAge.count();
    std::uniform_int_distribution<int64_t> draw(most / 2, most);
    q.retireAt = now + std::chrono::milliseconds(draw(rng));
  }
  return q;
}

bool lastRequest(connQuota& q, steadyTime now) {
  ++q.served;
  return (q.maxRequests != 0 && q.served >= q.maxRequests) || now >= q.retireAt;
}

}  // namespace de::relay
