// UTF-8 validation shared by the JSON reader and writer: both read each byte
// that is not part of valid UTF-8 as U+FFFD, so they must agree on what valid
// is.
#pragma once

#include <cstddef>

namespace de::json {

// Length of the valid UTF-8 sequence starting at p (2 to 4 bytes), or 0 when
// the bytes there start none (ASCII, overlong forms and surrogates included);
// avail is how many bytes may be read from p.
inline size_t utf8Len(const unsigned char* p, size_t avail) {
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || (p[2] & 0xC0) != 0x80) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi) ? 4 : 0;
  }
  return 0;
}

}  // namespace de::json
