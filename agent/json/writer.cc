#include "agent/json/writer.h"

#include <charconv>
#include <cmath>

namespace de::json {
namespace {

// 0: copy as is; 1: needs an escape; 2: first byte of a multi-byte sequence.
constexpr unsigned char kPlain = 0, kEscape = 1, kMulti = 2;

struct byteClasses {
  unsigned char cls[256];
  constexpr byteClasses() : cls() {
    for (int c = 0; c < 256; c++) {
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
        cls[c] = kEscape;
      else if (c >= 0x80)
        cls[c] = kMulti;
      else
        cls[c] = kPlain;
    }
  }
};
constexpr byteClasses kClasses;

// Length of the valid UTF-8 sequence starting at p (1 to 4), or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
inline size_t utf8Len(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t avail = end - p;
  if (c >= 0xC2 && c <= 0xDF) return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || (p[2] & 0xC0) != 0x80) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return (p[1] >= lo && p[1] <= hi) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return (p[1] >= lo && p[1] <= hi) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void writeString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const unsigned char* run = p;
  while (p < end) {
    unsigned char cls = kClasses.cls[*p];
    if (cls == kPlain) {
      p++;
      continue;
    }
    if (cls == kMulti) {
      size_t n = utf8Len(p, end);
      // U+2028 and U+2029 are valid JSON but break JavaScript string literals.
      if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out.append(reinterpret_cast<const char*>(run), p - run);
        out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
        run = p;
      } else if (n == 0) {
        out.append(reinterpret_cast<const char*>(run), p - run);
        out += "\\ufffd";
        p++;
        run = p;
      } else {
        p += n;
      }
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    unsigned char c = *p++;
    run = p;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default: {
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
  out += '"';
}

void writeInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

void writeDouble(std::string& out, double v) {
  // JSON has no form for these; write null rather than an unreadable body.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    size_t n = r.ptr - buf;
    // 1e-07 is written 1e-7; positive exponents keep two digits (1e+21).
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      n--;
    }
    out.append(buf, n);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr - buf);
}

}  // namespace de::json
