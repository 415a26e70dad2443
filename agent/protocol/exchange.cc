// One exchange with the central server, and the request signature.
#include "agent/protocol/exchange.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <chrono>

#include "agent/common/clock.h"
#include "agent/common/text.h"
#include "agent/common/version.h"
#include "agent/http/client.h"
#include "agent/platform/platform.h"

namespace de::protocol {

namespace {

// URL-safe Base64 alphabet; a nonce letter is picked by a random byte's low 6 bits.
constexpr std::string_view kNonceAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

signature signWith(std::string_view path, std::string_view body, const key& k, int64_t now,
                   const std::array<unsigned char, 18>& random) {
  signature s;
  s.keyID = k.KeyID;
  s.ts = std::to_string(now);
  s.nonce.reserve(random.size());
  for (unsigned char b : random) s.nonce += kNonceAlphabet[b & 0x3f];

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);

  // ts \n nonce \n path \n hex(sha256(body)): the server rebuilds exactly this.
  std::string canonical;
  canonical.reserve(s.ts.size() + s.nonce.size() + path.size() + 3 + 2 * sizeof digest);
  canonical.append(s.ts).append(1, '\n').append(s.nonce).append(1, '\n');
  canonical.append(path).append(1, '\n').append(hexLower(digest, sizeof digest));

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), k.Secret.data(), static_cast<int>(k.Secret.size()),
       reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), mac, &macLen);
  s.sig = hexLower(mac, macLen);
  return s;
}

signature sign(std::string_view path, std::string_view body, const key& k) {
  std::array<unsigned char, 18> random;
  platform::randomBytes(random.data(), random.size());
  return signWith(path, body, k, unixSeconds(), random);
}

http::headerList requestHeaders(std::string_view path, std::string_view body,
                                std::string_view token, const key* k) {
  http::headerList headers;
  headers.reserve(7);
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("User-Agent", kUserAgent);
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (k) {
    // Signed after the other headers, none of which takes part in the signature.
    signature s = sign(path, body, *k);
    headers.emplace_back("X-Nydo-Key", std::move(s.keyID));
    headers.emplace_back("X-Nydo-Ts", std::move(s.ts));
    headers.emplace_back("X-Nydo-Nonce", std::move(s.nonce));
    headers.emplace_back("X-Nydo-Sig", std::move(s.sig));
  }
  return headers;
}

exchangeReply doExchange(const centralLink& link, std::string_view path, std::string_view body,
                         std::string_view token, const key* k) {
  if (!link.client) return {{}, 0, error::of("no HTTP client")};
  // The server address already lost its trailing '/'; the path is appended as is.
  std::string url = link.server;
  url.append(path);

  http::response r = http::send(*link.client, url, requestHeaders(path, body, token, k), body);
  exchangeReply reply;
  if (r.err.ok()) {
    reply.body = std::move(r.body);
    reply.status = r.status;
    if (link.clock) {
      double steady =
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      noteServerDate(*link.clock, r.date, unixSeconds(), steady);
    }
  } else {
    reply.err = std::move(r.err);
  }
  if (link.contact) noteExchange(*link.contact, reply, unixNow());
  return reply;
}

}  // namespace de::protocol
