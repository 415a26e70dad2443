// keys.json and state.json come from disk and may be damaged in any way, or
// written by hand.
#include <cstdint>
#include <string_view>

#include "agent/collection/read_state.h"
#include "agent/protocol/key_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace de;
  protocol::keyStore k;
  collection::readState s;
  protocol::decodeKeys(k, text);
  collection::decodeState(s, text);
  // Every key loaded can go into a request header as it is.
  for (const auto& [tid, key] : k.keys) {
    if (key && !protocol::sendableKeyID(key->KeyID)) __builtin_trap();
  }
  // What was loaded must encode and load back to the same tables.
  std::string keys = protocol::encodeKeys(k), state = collection::encodeState(s);
  protocol::keyStore k2;
  collection::readState s2;
  protocol::decodeKeys(k2, keys);
  collection::decodeState(s2, state);
  if (protocol::encodeKeys(k2) != keys || collection::encodeState(s2) != state) __builtin_trap();
  return 0;
}
