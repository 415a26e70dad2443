#include "agent/json/writer.h"
#include "agent/json/value_writer.h"

#include "agent/json/utf8.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define DE_JSON_SSE2 1
#else
#define DE_JSON_SSE2 0
#endif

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

// Writes the escape of the byte (or multi-byte sequence) at p at dst,
// advances p past it and returns the end of what was written.
inline char* escapeOne(char* dst, const unsigned char*& p, const unsigned char* end) {
  static const char hex[] = "0123456789abcdef";
  unsigned char c = *p;
  if (kClasses.cls[c] == kMulti) {
    size_t n = utf8Len(p, static_cast<size_t>(end - p));
    if (n == 0) {
      memcpy(dst, "\\ufffd", 6);
      p++;
      return dst + 6;
    }
    if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // Valid JSON, but it ends a line inside a JavaScript string literal.
      memcpy(dst, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
      return dst + 6;
    }
    memcpy(dst, p, n);
    p += n;
    return dst + n;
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
  return dst;
}

#if DE_JSON_SSE2
// One bit per byte of the 16 at p that needs more than a copy.
inline uint32_t specialBits(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed, so bytes from 0x80 up (negative) count as below the space too.
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return uint32_t(_mm_movemask_epi8(special));
}

// Copies n bytes in sixteen-byte steps: up to fifteen bytes past the end of
// both are touched, which the caller's margins allow.
inline void copyRun(char* dst, const unsigned char* src, size_t n) {
  for (size_t k = 0; k < n; k += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
  }
}
#endif

// Writes the escaped form of [p, end) at dst, which has room for six bytes
// per input byte, and returns the end of what was written. Alert lines are
// JSON themselves, so a quote comes every few bytes: the bytes needing an
// escape are found 64 at a time, and the plain runs between them are copied
// in sixteen-byte moves instead of byte by byte.
char* escapeInto(char* dst, const unsigned char* p, const unsigned char* end) {
#if DE_JSON_SSE2
  // 64 bytes classified, plus 16 readable after them for the last run's copy.
  while (end - p >= 80) {
    const unsigned char* block = p;
    const unsigned char* blockEnd = p + 64;
    uint64_t mask = uint64_t(specialBits(block)) | uint64_t(specialBits(block + 16)) << 16 |
                    uint64_t(specialBits(block + 32)) << 32 |
                    uint64_t(specialBits(block + 48)) << 48;
    for (; mask != 0; mask &= mask - 1) {
      const unsigned char* s = block + std::countr_zero(mask);
      if (s < p) continue;  // inside a multi-byte sequence already written
      copyRun(dst, p, size_t(s - p));
      dst += s - p;
      p = s;
      if (*s == '"' || *s == '\\') {
        dst[0] = '\\';
        dst[1] = char(*s);
        dst += 2;
        p++;
      } else {
        dst = escapeOne(dst, p, end);
      }
    }
    if (p < blockEnd) {
      copyRun(dst, p, size_t(blockEnd - p));
      dst += blockEnd - p;
      p = blockEnd;
    }
  }
#endif
  while (p < end) {
    if (kClasses.cls[*p] == kPlain) {
      *dst++ = char(*p++);
    } else {
      dst = escapeOne(dst, p, end);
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

namespace {

void writeScalar(std::string& out, value v) {
  switch (v.type()) {
    case kind::null:
      writeNull(out);
      break;
    case kind::boolean:
      writeBool(out, v.asBool());
      break;
    case kind::number:
      if (v.isInteger()) {
        writeInt(out, v.asInt());
      } else {
        writeDouble(out, v.asNumber());
      }
      break;
    case kind::string:
      writeString(out, v.asString());
      break;
    default:
      break;
  }
}

}  // namespace

void writeValue(std::string& out, value v) {
  struct open {
    value v;
    size_t next;
  };
  std::vector<open> stack;
  auto enter = [&](value c) {
    if (!c.isArray() && !c.isObject()) return writeScalar(out, c);
    out += c.isObject() ? '{' : '[';
    stack.push_back({c, 0});
  };
  enter(v);
  while (!stack.empty()) {
    open& top = stack.back();
    bool object = top.v.isObject();
    if (top.next == top.v.size()) {
      out += object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    size_t i = top.next++;
    if (i) out += ',';
    if (object) {
      writeString(out, top.v.keyAt(i));
      out += ':';
    }
    enter(top.v.at(i));  // may move `top`
  }
}

}  // namespace de::json
