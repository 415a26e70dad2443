// The records a request travels in between the HTTP layer and the handlers.
// Requests arrive already read whole; every handler runs on the server's
// single thread, so the parts they are given need no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/central/signature.h"

namespace de::central {

// One request as the HTTP layer hands it over.
struct incoming {
  std::string_view method;
  std::string_view target;
  std::string_view body;
  std::string_view authorization;
  signedHeaders sig;
  bool repeatedAuth = false;  // an authentication header came more than once
  bool loopback = false;      // the peer is a loopback address
  std::string_view peer;      // the peer's address, for limits kept per address
  bool bodyPadded = false;    // json::kPadding readable bytes follow the body
  // The peer's network for limits that one holder of many addresses must
  // not multiply: an IPv4 address, or an IPv6 one cut to its /64.
  std::string_view peerNet;
};

struct outgoing {
  unsigned status = 200;
  std::string body;        // JSON
  std::string note;        // extra words for the request log; never a secret
  int64_t retryAfter = 0;  // seconds for a Retry-After header; 0: none
};

// What becomes of a request once its head is read, before any of its body:
// a request that cannot be authenticated, or that no handler takes, is
// answered at once and its body never read.
struct admission {
  bool admitted = true;
  uint64_t bodyLimit = 0;  // bytes the body may have when admitted
  outgoing refusal;        // the answer when not admitted
};

// A JSON error answer: {"error": message}, with note (or the message) for
// the request log.
outgoing jsonError(unsigned status, std::string_view message, std::string note = {});

}  // namespace de::central
