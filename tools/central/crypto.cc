#include "tools/central/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

#include "agent/common/text.h"

namespace de::central {

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hexLower(md, len);
}

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &len);
  return hexLower(md, len);
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string randomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  // Keys and secrets made from predictable bytes would be worse than none.
  if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) std::abort();
  return hexLower(buf.data(), n);
}

std::string tokenID(std::string_view token) {
  return sha256Hex(token).substr(0, 16);
}

}  // namespace de::central
