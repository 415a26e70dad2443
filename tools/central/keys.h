// Signing keys: issuing, and the secret behind a key id.
//
// A key's secret is HMAC-SHA256 of its id under the server's master key, so
// no secret is ever written to the database; the master key lives in its own
// owner-only file, created with fresh random bytes on first start. Losing or
// replacing that file invalidates every issued key: agents are then answered
// 401 and enroll again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/common/error.h"
#include "tools/central/store.h"

namespace de::central {

// Reads the master key file, or creates it (mode 0600) when missing.
error loadMasterKey(const std::string& path, std::string& master);

std::string keySecret(std::string_view master, std::string_view keyID);

// A new key for the agent, valid for ttl seconds from now; not stored yet
// (store.h saves it with what goes with it).
keyRow newKey(std::string_view agentID, std::string_view tokenID, int64_t now, int64_t ttl);

// The reply to enrollment and rotation is the key record itself:
// {"key_id","secret","expires","agent_id"}.
std::string keyReply(const keyRow& row, std::string_view secret);

}  // namespace de::central
