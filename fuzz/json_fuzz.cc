// Every text the agent reads goes through the JSON reader; the writer must
// produce text the reader accepts for any string.
#include <cstdint>
#include <string>

#include "agent/json/value.h"
#include "agent/json/writer.h"

// Decoded text is always valid UTF-8: bad bytes and lone surrogate escapes
// both read as U+FFFD.
static bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    auto c1 = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
      return false;
    i += n;
  }
  return true;
}

static void walk(de::json::value v, int depth) {
  if (depth > 2000) return;
  if (!validUtf8(v.asString())) __builtin_trap();
  (void)v.asNumber();
  for (size_t i = 0; i < v.size(); i++) {
    if (!validUtf8(v.keyAt(i))) __builtin_trap();
    walk(v.at(i), depth + 1);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  de::json::document doc;
  if (doc.parse(text)) {
    walk(doc.root(), 0);
    (void)doc.root().findFold("server");
  }
  std::string out;
  de::json::writeString(out, text);
  de::json::document back;
  if (!back.parse(out) || !back.root().isString()) __builtin_trap();
  return 0;
}
