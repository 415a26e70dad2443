#include "agent/common/text.h"

#include <charconv>
#include <cstring>

namespace de {
namespace {

// Length of the Unicode white-space character at the start of s, or 0.
size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (uint8_t(s[1]) == 0x85 || uint8_t(s[1]) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  unsigned char c1 = s[1], c2 = s[2];
  if (c == 0xE1) return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
      return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;
    return 0;
  }
  if (c == 0xE3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;
  return 0;
}

// Length of the Unicode white-space character at the end of s, or 0. Every
// white-space encoding is complete in itself, so matching the suffix decodes
// the last character exactly as a backwards UTF-8 decoder would.
size_t spaceAtEnd(std::string_view s) {
  size_t n = s.size();
  if (n == 0) return 0;
  unsigned char c = s[n - 1];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  if (n >= 2 && spaceAtStart(s.substr(n - 2)) == 2) return 2;
  if (n >= 3 && spaceAtStart(s.substr(n - 3)) == 3) return 3;
  return 0;
}

void appendGoFloat(std::string& out, double d);

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t k = spaceAtStart(s)) s.remove_prefix(k);
  while (size_t k = spaceAtEnd(s)) s.remove_suffix(k);
  return s;
}

std::string cutTrimmed(std::string_view s, size_t n) {
  s = trimSpace(s);
  if (s.size() > n) s = s.substr(0, n);
  return std::string(s);
}

std::string logSafe(std::string_view s, size_t max) {
  static const char digits[] = "0123456789abcdef";
  size_t keep = s.size();
  if (keep > max) {
    keep = max;
    // Never cut inside a UTF-8 character: step back over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) keep--;
  }
  std::string out;
  out.reserve(keep + 16);
  for (size_t i = 0; i < keep; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else if (c == 0xC2 && i + 1 < keep && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      unsigned char c1 = static_cast<unsigned char>(s[++i]);
      out += "\\u00";
      out += digits[c1 >> 4];
      out += digits[c1 & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (keep < s.size()) out += fmt("… (+%d bytes)", {static_cast<int64_t>(s.size() - keep)});
  return out;
}

std::string hexLower(const unsigned char* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

void appendPercentEncoded(std::string& out, std::string_view s, bool (*keep)(unsigned char)) {
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view escaped, std::string& out) {
  out.clear();
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); i++) {
    if (escaped[i] != '%') {
      out += escaped[i];
      continue;
    }
    if (i + 2 >= escaped.size()) return false;
    int hi = hexValue(escaped[i + 1]), lo = hexValue(escaped[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

std::string quote(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
          } else {
            out += char(c);
          }
      }
      i++;
      continue;
    }
    // Valid multi-byte sequences are kept; stray bytes are shown as \xNN.
    size_t len = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2 && c < 0xE0) ? 2 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; k++) ok = (uint8_t(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
      i++;
    }
  }
  out += '"';
  return out;
}

std::string formatNumber(double d) {
  std::string out;
  appendGoFloat(out, d);
  return out;
}

std::string fmt(std::string_view format, std::initializer_list<fmtArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto it = args.begin();
  for (size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const fmtArg& a = *it++;
    switch (a.kind) {
      case fmtArg::text:
        if (verb == 'q')
          out += quote(a.s);
        else
          out.append(a.s);
        break;
      case fmtArg::integer: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, a.i);
        out.append(buf, r.ptr);
        break;
      }
      case fmtArg::flag:
        out += a.b ? "true" : "false";
        break;
      case fmtArg::real:
        appendGoFloat(out, a.d);
        break;
    }
  }
  return out;
}

namespace {

// Shortest form that reads back, with an exponent when the decimal exponent
// is below -4 or 6 or more (1e+06, 1.5e-05), as values are shown in texts.
void appendGoFloat(std::string& out, double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  if (e == std::string_view::npos) {  // inf or nan
    out += d != d ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    return;
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr - buf);
}

}  // namespace
}  // namespace de
