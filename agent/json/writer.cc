#include "agent/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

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

namespace {

// Writes the escaped form of [p, end) at dst, which has room for six bytes
// per input byte, and returns the end of what was written. Raw pointer
// writes keep the common case (runs of plain bytes between quotes) cheap.
char* escapeInto(char* dst, const unsigned char* p, const unsigned char* end) {
  static const char hex[] = "0123456789abcdef";
  while (p < end) {
    unsigned char c = *p;
    unsigned char cls = kClasses.cls[c];
    if (cls == kPlain) {
      *dst++ = char(c);
      p++;
      continue;
    }
    if (cls == kMulti) {
      size_t n = utf8Len(p, end);
      if (n == 0) {
        memcpy(dst, "\\ufffd", 6);
        dst += 6;
        p++;
      } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        // Valid JSON, but it ends a line inside a JavaScript string literal.
        memcpy(dst, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        dst += 6;
        p += 3;
      } else {
        memcpy(dst, p, n);
        dst += n;
        p += n;
      }
      continue;
    }
    p++;
    *dst++ = '\\';
    switch (c) {
      case '"':
        *dst++ = '"';
        break;
      case '\\':
        *dst++ = '\\';
        break;
      case '\b':
        *dst++ = 'b';
        break;
      case '\f':
        *dst++ = 'f';
        break;
      case '\n':
        *dst++ = 'n';
        break;
      case '\r':
        *dst++ = 'r';
        break;
      case '\t':
        *dst++ = 't';
        break;
      default:
        memcpy(dst, "u00", 3);
        dst[3] = hex[c >> 4];
        dst[4] = hex[c & 15];
        dst += 5;
    }
  }
  return dst;
}

// Strings up to this size are escaped through a per-thread scratch buffer;
// longer ones (rare) grow the output directly.
constexpr size_t kScratchInput = 16 * 1024;

}  // namespace

void writeString(std::string& out, std::string_view s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  if (s.size() <= kScratchInput) {
    thread_local char scratch[kScratchInput * 6 + 2];
    scratch[0] = '"';
    char* e = escapeInto(scratch + 1, p, end);
    *e++ = '"';
    out.append(scratch, size_t(e - scratch));
    return;
  }
  size_t base = out.size();
  out.resize(base + s.size() * 6 + 2);
  char* start = out.data() + base;
  start[0] = '"';
  char* e = escapeInto(start + 1, p, end);
  *e++ = '"';
  out.resize(size_t(e - out.data()));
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
