#include "tools/central/signature.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>

#include "tools/central/crypto.h"

namespace de::central {

namespace {

// A decimal time stamp without sign; at most 18 digits so it cannot overflow.
bool parseStamp(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool nonceShaped(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

uint64_t nonceDigest(std::string_view nonce) {
  std::string hex = sha256Hex(nonce);
  uint64_t v = 0;
  std::from_chars(hex.data(), hex.data() + 16, v, 16);
  return v;
}

constexpr auto kEarliestFirst = std::greater<std::pair<int64_t, uint64_t>>();

void forgetOld(nonceMemory& mem, keyNonces& k, int64_t now) {
  while (!k.byStamp.empty() && k.byStamp.front().first < now - mem.window) {
    k.seen.erase(k.byStamp.front().second);
    std::pop_heap(k.byStamp.begin(), k.byStamp.end(), kEarliestFirst);
    k.byStamp.pop_back();
    --mem.held;
  }
  // A burst's room is handed back once the key signs at its usual pace again.
  if (k.byStamp.capacity() > 64 && k.byStamp.size() < k.byStamp.capacity() / 4) {
    k.byStamp.shrink_to_fit();
  }
}

// Every key is rid of its expired nonces once a second, so that keys that
// stopped signing give their memory back too.
void sweep(nonceMemory& mem, int64_t now) {
  if (now == mem.sweptAt) return;
  mem.sweptAt = now;
  for (auto it = mem.keys.begin(); it != mem.keys.end();) {
    forgetOld(mem, it->second, now);
    it = it->second.seen.empty() ? mem.keys.erase(it) : std::next(it);
  }
}

bool seenUnder(const nonceMemory& mem, std::string_view key, std::string_view nonce) {
  auto k = mem.keys.find(std::string(key));
  return k != mem.keys.end() && k->second.seen.count(nonceDigest(nonce)) > 0;
}

}  // namespace

const char* faultText(sigFault f) {
  switch (f) {
    case sigFault::none:
      return "ok";
    case sigFault::missing:
      return "signature headers missing";
    case sigFault::malformed:
      return "signature headers malformed";
    case sigFault::stale:
      return "time stamp outside the window";
    case sigFault::badSignature:
      return "bad signature";
    case sigFault::replayed:
      return "nonce replayed";
    case sigFault::busy:
      return "nonce memory full";
    case sigFault::keyBusy:
      return "too many nonces for one key";
  }
  return "?";
}

std::string canonicalString(std::string_view ts, std::string_view nonce, std::string_view path,
                            std::string_view body) {
  std::string s;
  s.reserve(ts.size() + nonce.size() + path.size() + 67);
  s.append(ts).append(1, '\n').append(nonce).append(1, '\n').append(path).append(1, '\n');
  s += sha256Hex(body);
  return s;
}

sigFault precheckSignature(const nonceMemory& mem, const signedHeaders& h, int64_t now) {
  if (h.key.empty() || h.ts.empty() || h.nonce.empty() || h.sig.empty()) return sigFault::missing;
  int64_t ts = 0;
  if (!parseStamp(h.ts, ts) || !nonceShaped(h.nonce) || h.sig.size() != 64)
    return sigFault::malformed;
  if (ts < now - mem.window || ts > now + mem.window) return sigFault::stale;
  if (seenUnder(mem, h.key, h.nonce)) return sigFault::replayed;
  return sigFault::none;
}

sigFault checkSignature(nonceMemory& mem, const signedHeaders& h, std::string_view path,
                        std::string_view body, std::string_view secret, int64_t now) {
  if (h.key.empty() || h.ts.empty() || h.nonce.empty() || h.sig.empty()) return sigFault::missing;
  int64_t ts = 0;
  if (!parseStamp(h.ts, ts) || !nonceShaped(h.nonce) || h.sig.size() != 64)
    return sigFault::malformed;
  if (ts < now - mem.window || ts > now + mem.window) return sigFault::stale;
  std::string want = hmacSha256Hex(secret, canonicalString(h.ts, h.nonce, path, body));
  if (!equalConstantTime(want, h.sig)) return sigFault::badSignature;

  sweep(mem, now);
  keyNonces& k = mem.keys[std::string(h.key)];
  forgetOld(mem, k, now);
  uint64_t nonce = nonceDigest(h.nonce);
  if (k.seen.count(nonce)) return sigFault::replayed;
  sigFault full = sigFault::none;
  if (k.seen.size() >= mem.perKey) full = sigFault::keyBusy;
  if (mem.held >= mem.capacity) full = sigFault::busy;
  if (full != sigFault::none) {
    if (k.seen.empty()) mem.keys.erase(std::string(h.key));
    return full;
  }
  k.seen.insert(nonce);
  k.byStamp.emplace_back(ts, nonce);
  std::push_heap(k.byStamp.begin(), k.byStamp.end(), kEarliestFirst);
  ++mem.held;
  return sigFault::none;
}

}  // namespace de::central
