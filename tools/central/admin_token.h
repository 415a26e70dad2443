// The admin token: the one secret that lets a person act on the fleet, on
// the web console and on the agents' listener's /admin/ door alike, and the
// addresses that guessed it wrong. From kFreeFailures wrong tokens on, each
// further one shuts its address out for a while that doubles up to five
// minutes; the right token ends the count, which is also forgotten an hour
// after the address's latest failure. The table of addresses is bounded.
// Used from the server's one thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "agent/common/error.h"
#include "tools/central/options.h"

namespace de::central {

// Wrong tokens from one address.
struct tokenFailures {
  int count = 0;
  double last = 0;          // the latest failure
  double blockedUntil = 0;  // tries from the address are refused until then
};

struct adminToken {
  std::string digest;  // SHA-256 hex of the token; empty: none set, nothing matches
  std::map<std::string, tokenFailures, std::less<>> failures;
};

// Reads the token from --console-token or its file (trimmed); an empty
// token is an error. Without either option the door stays shut: out is
// left without a digest.
error readAdminToken(const centralOptions& opts, adminToken& out);

// True for the token itself; compared by digest in constant time.
bool adminTokenMatches(const adminToken& t, std::string_view given);

// Seconds until the address may try the token again; 0 when it may now.
double adminTokenBlockedFor(const adminToken& t, std::string_view peer, double now);

// Counts a wrong token from the address.
void adminTokenFailed(adminToken& t, std::string_view peer, double now);

// The right token came from the address: its count ends.
void adminTokenAccepted(adminToken& t, std::string_view peer);

}  // namespace de::central
