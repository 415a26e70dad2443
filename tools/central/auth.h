// Authentication of agent requests: request signatures made with an issued
// key, and bearer installation tokens. The credentials record is what it
// checks against; only this file changes it after start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/common/error.h"
#include "tools/central/central.h"
#include "tools/central/options.h"
#include "tools/central/signature.h"
#include "tools/central/store.h"

namespace de::central {

struct credentials {
  std::string master;                     // master key (keys.h)
  std::vector<std::string> tokenDigests;  // SHA-256 hex of each accepted token
  nonceMemory nonces;
};

// The accepted installation tokens: those given as options, then the
// token file's lines (blank lines and "#" comments skipped).
error loadTokens(const centralOptions& opts, credentials& creds);

// Each check returns false and fills fail (status 401 and the reason as
// note) when the request does not pass.
bool checkSigned(store& db, credentials& creds, const incoming& in, std::string_view path,
                 keyRow& key, outgoing& fail);
// The part of checkSigned that needs no body: a known, unexpired key and
// headers that are well formed, in the window and not replayed.
bool checkSignedHead(store& db, const credentials& creds, const incoming& in, keyRow& key,
                     outgoing& fail);
// The token id of a known bearer token.
bool checkBearer(const credentials& creds, const incoming& in, std::string& tokenID,
                 outgoing& fail);

}  // namespace de::central
