#include "agent/actions/params.h"

#include <cmath>
#include <limits>

namespace de::actions {

namespace {

json::value member(json::value params, std::string_view name) {
  if (!params.isObject()) return {};
  return params.find(name);
}

}  // namespace

std::string textParam(json::value params, std::string_view name) {
  json::value v = member(params, name);
  if (!v.isString()) return {};
  return std::string(v.asString());
}

int64_t parseIntText(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulate toward the sign's own limit so that INT64_MIN reads exactly.
  const int64_t limit =
      negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (saturated) continue;
    int d = c - '0';
    if (negative) {
      if (n < (limit + d) / 10) {
        saturated = true;
        continue;
      }
      n = n * 10 - d;
    } else {
      if (n > (limit - d) / 10) {
        saturated = true;
        continue;
      }
      n = n * 10 + d;
    }
  }
  return saturated ? limit : n;
}

int64_t intParam(json::value params, std::string_view name) {
  json::value v = member(params, name);
  if (v.isString()) return parseIntText(v.asString());
  if (!v.isNumber()) return 0;
  double d = std::trunc(v.asNumber());
  // 2^63 is the first double past the range; below -2^63 likewise.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(d < kTwo63 && d >= -kTwo63)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace de::actions
