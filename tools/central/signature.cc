#include "tools/central/signature.h"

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

void forgetOld(nonceMemory& mem, int64_t now) {
  auto end = mem.byStamp.lower_bound(now - mem.window);
  for (auto it = mem.byStamp.begin(); it != end; ++it) mem.seen.erase(it->second);
  mem.byStamp.erase(mem.byStamp.begin(), end);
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

sigFault checkSignature(nonceMemory& mem, const signedHeaders& h, std::string_view path,
                        std::string_view body, std::string_view secret, int64_t now) {
  if (h.key.empty() || h.ts.empty() || h.nonce.empty() || h.sig.empty()) return sigFault::missing;
  int64_t ts = 0;
  if (!parseStamp(h.ts, ts) || !nonceShaped(h.nonce) || h.sig.size() != 64)
    return sigFault::malformed;
  if (ts < now - mem.window || ts > now + mem.window) return sigFault::stale;
  std::string want = hmacSha256Hex(secret, canonicalString(h.ts, h.nonce, path, body));
  if (!equalConstantTime(want, h.sig)) return sigFault::badSignature;

  forgetOld(mem, now);
  std::string entry;
  entry.reserve(h.key.size() + 1 + h.nonce.size());
  entry.append(h.key).append(1, '\n').append(h.nonce);
  if (mem.seen.count(entry)) return sigFault::replayed;
  if (mem.seen.size() >= mem.capacity) return sigFault::busy;
  mem.byStamp.emplace(ts, entry);
  mem.seen.insert(std::move(entry));
  return sigFault::none;
}

}  // namespace de::central
