// Checking a signed agent request: freshness of the time stamp, the HMAC over
// the canonical string, and a nonce that was never seen under the key.
//
// The canonical string is the time stamp, the nonce, the endpoint path (the
// request path without the server's base prefix) and the SHA-256 hex digest
// of the body, joined by line feeds. The nonce memory holds only nonces whose
// time stamp is still inside the freshness window, since older ones are
// refused by their time stamp anyway. It is capped per key and in total, and
// when a cap is hit new requests are refused rather than old nonces
// forgotten: forgetting would let a replay through. The cap per key keeps a
// key that signs too fast from filling the memory for every other key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace de::central {

// The four headers as received; empty when absent.
struct signedHeaders {
  std::string_view key;
  std::string_view ts;
  std::string_view nonce;
  std::string_view sig;
};

enum class sigFault {
  none,
  missing,
  malformed,
  stale,
  badSignature,
  replayed,
  busy,     // the nonce memory is full
  keyBusy,  // the key holds as many nonces as one key may
};

// Text for the request log.
const char* faultText(sigFault f);

// The nonces of one key still inside the window, each held as the first 64
// bits of its SHA-256 digest: a fleet keeps some 120 nonces per agent in the
// window, and a digest costs a fraction of the text with its node. Two of one
// key's nonces sharing a digest (odds about 2^-33 at the per-key cap) would
// refuse the second as replayed, which the agent answers by enrolling again.
struct keyNonces {
  std::unordered_set<uint64_t> seen;
  std::vector<std::pair<int64_t, uint64_t>> byStamp;  // min-heap on the time stamp
};

// The caps a nonce memory starts with; the server's options default to them.
constexpr size_t kNonceCapacity = 1 << 22;
constexpr size_t kNoncesPerKey = 1 << 16;

struct nonceMemory {
  int64_t window = 300;              // seconds either side of now a time stamp may lie
  size_t capacity = kNonceCapacity;  // most nonces held at once, all keys together
  size_t perKey = kNoncesPerKey;     // most nonces one key may hold
  size_t held = 0;
  std::unordered_map<std::string, keyNonces> keys;
  int64_t sweptAt = 0;  // when every key was last rid of its expired nonces
};

// The string the agent signs.
std::string canonicalString(std::string_view ts, std::string_view nonce, std::string_view path,
                            std::string_view body);

// The checks that need no body: all four headers present and well formed,
// the time stamp inside the window and the nonce not seen under the key.
// none when the request may go on to have its body read.
sigFault precheckSignature(const nonceMemory& mem, const signedHeaders& h, int64_t now);

// Checks the headers against the secret issued for h.key (the caller has
// looked the key up). Only a request whose signature is right reaches the
// nonce memory, so strangers cannot fill it.
sigFault checkSignature(nonceMemory& mem, const signedHeaders& h, std::string_view path,
                        std::string_view body, std::string_view secret, int64_t now);

}  // namespace de::central
