// Checking a signed agent request: freshness of the time stamp, the HMAC over
// the canonical string, and a nonce that was never seen under the key.
//
// The canonical string is the time stamp, the nonce, the endpoint path (the
// request path without the server's base prefix) and the SHA-256 hex digest
// of the body, joined by line feeds. The nonce memory holds only nonces whose
// time stamp is still inside the freshness window, since older ones are
// refused by their time stamp anyway; it is capped, and when the cap is hit
// new requests are refused rather than old nonces forgotten.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

namespace de::central {

// The four headers as received; empty when absent.
struct signedHeaders {
  std::string_view key;
  std::string_view ts;
  std::string_view nonce;
  std::string_view sig;
};

enum class sigFault { none, missing, malformed, stale, badSignature, replayed, busy };

// Text for the request log.
const char* faultText(sigFault f);

struct nonceMemory {
  int64_t window = 300;                         // seconds either side of now a time stamp may lie
  size_t capacity = 1 << 20;                    // most nonces held at once
  std::unordered_set<std::string> seen;         // key id, '\n', nonce
  std::multimap<int64_t, std::string> byStamp;  // time stamp -> entry of seen
};

// The string the agent signs.
std::string canonicalString(std::string_view ts, std::string_view nonce, std::string_view path,
                            std::string_view body);

// Checks the headers against the secret issued for h.key (the caller has
// looked the key up). Only a request whose signature is right reaches the
// nonce memory, so strangers cannot fill it.
sigFault checkSignature(nonceMemory& mem, const signedHeaders& h, std::string_view path,
                        std::string_view body, std::string_view secret, int64_t now);

}  // namespace de::central
