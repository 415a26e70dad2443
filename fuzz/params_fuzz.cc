// Command parameters as the server might send them: any JSON text read as a
// params object, every member read by both rules and checked against an
// independent reading, and every action run in simulation mode (which never
// touches the host).

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "agent/actions/containment.h"
#include "agent/actions/params.h"
#include "agent/actions/remediate.h"
#include "agent/json/value.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The string rule read with from_chars.
int64_t referenceInt(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return v;
}

void checkMember(de::json::value params, std::string_view name) {
  std::string text = de::actions::textParam(params, name);
  int64_t n = de::actions::intParam(params, name);
  de::json::value v = params.isObject() ? params.find(name) : de::json::value();
  if (v.isString()) {
    check(text == v.asString());
    check(n == referenceInt(v.asString()));
  } else {
    check(text.empty());
  }
  if (v.isNumber()) {
    double t = std::trunc(v.asNumber());
    if (n != std::numeric_limits<int64_t>::min()) check(static_cast<double>(n) == t);
  } else if (!v.isString()) {
    check(n == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  de::json::document doc;
  if (!doc.parse(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  de::json::value params = doc.root();

  std::vector<std::string> names = {"pid",     "process", "command", "shell",
                                    "timeout", "sha256",  "path"};
  if (params.isObject()) {
    for (size_t i = 0; i < params.size() && i < 64; ++i) {
      names.emplace_back(params.keyAt(i));
    }
  }
  for (const std::string& name : names) checkMember(params, name);

  int seconds = de::actions::remediationSeconds(params);
  check(seconds == 120 || (seconds >= 5 && seconds <= 600));

  static const de::actions::actionSettings a{false, "/nonexistent/fuzz-state"};
  const std::string sim = "SIMULAÇÃO";
  for (const de::actions::outcome& o :
       {de::actions::remediate(a, params), de::actions::killProcess(a, params),
        de::actions::blockHash(a, params), de::actions::quarantine(a, params)}) {
    check(!o.text.empty());
    if (o.ok) check(o.text.compare(0, sim.size(), sim) == 0);
  }
  return 0;
}
