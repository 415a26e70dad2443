// Every text the agent reads goes through the JSON reader; the writer must
// produce text the reader accepts for any string.
#include <cstdint>
#include <string>

#include "agent/json/value.h"
#include "agent/json/writer.h"

static void walk(de::json::value v, int depth) {
  if (depth > 2000) return;
  (void)v.asString();
  (void)v.asNumber();
  for (size_t i = 0; i < v.size(); i++) {
    (void)v.keyAt(i);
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
