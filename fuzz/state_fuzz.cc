// keys.json and state.json come from disk and may be damaged in any way.
#include <cstdint>
#include <string_view>

#include "agent/runtime/agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  de::agent a;
  de::decodeKeys(a, text);
  de::decodeState(a, text);
  // What was loaded must encode and load back to the same tables.
  std::string keys = de::encodeKeys(a), state = de::encodeState(a);
  de::agent b;
  de::decodeKeys(b, keys);
  de::decodeState(b, state);
  if (de::encodeKeys(b) != keys || de::encodeState(b) != state) __builtin_trap();
  return 0;
}
