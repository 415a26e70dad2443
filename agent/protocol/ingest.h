// The ingest upload: one batch of alert lines (or a heartbeat without lines)
// from one source to the server, signed with the machine's key, enrolling
// first when there is none, or with the bearer token for a legacy token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/error.h"
#include "agent/config/config.h"
#include "agent/protocol/exchange.h"
#include "agent/protocol/key_store.h"

namespace de::protocol {

struct postResult {
  int64_t accepted = 0;
  error err;
};

// `post`: delivers the lines (none: a heartbeat), with the already encoded
// health object when one is due. A returned error means the batch was not
// delivered and is to be sent again at a later cycle.
postResult post(const centralLink& link, keyStore& keys, const sourceCfg& src,
                const std::vector<std::string_view>& lines, const std::string* health);

// The ingest body: identity members, the optional health object (already
// encoded), host, lines (null when there are none), vendor and version, in
// byte order of the names. Encoded once per attempt; every request of the
// attempt sends these same bytes.
std::string ingestPayload(const centralLink& link, const sourceCfg& src,
                          const std::vector<std::string_view>& lines, const std::string* health);

// True when a key expiring at keyExpires (Unix seconds; 0 or less: unknown)
// is to be rotated at `now`: less than seven days remain.
bool rotationDue(double keyExpires, double now);

}  // namespace de::protocol
