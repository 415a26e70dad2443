#include "tools/central/text_checks.h"

#include <charconv>

namespace de::central {

namespace {

bool controlChar(char ch) {
  auto u = static_cast<unsigned char>(ch);
  return u < 0x20 || u == 0x7f;
}

}  // namespace

bool plainText(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char ch : s)
    if (controlChar(ch)) return false;
  return true;
}

std::string printable(std::string_view s, size_t max) {
  std::string out(s.substr(0, max));
  for (char& ch : out)
    if (controlChar(ch)) ch = '?';
  return out;
}

bool parseWhole(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace de::central
