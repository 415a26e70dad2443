// Decoding of the server's answers to enrollment, rotation and ingest. The
// bodies come from the network: anything may arrive, at most 1 MiB of it, and
// no decoding here fails louder than returning an empty result.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "agent/protocol/key_store.h"

namespace de::protocol {

// The key of an enrollment or rotation reply, whose body is the key record
// itself ({"key_id":...,"secret":...,"expires":...,"agent_id":...}), or null
// when the reply is unusable: not JSON as a whole, not an object, a member of
// the wrong type, or a "key_id" that is empty or cannot be sent in a request
// header (sendableKeyID).
std::shared_ptr<key> decodeKeyReply(std::string_view body);

// What an ingest reply tells the agent. A missing member, or one of another
// type, counts as 0; so does every member of a reply that is not JSON.
struct ingestReply {
  int64_t accepted = 0;   // integer literals only
  double keyExpires = 0;  // Unix seconds, any number
};
ingestReply decodeIngestReply(std::string_view body);

}  // namespace de::protocol
