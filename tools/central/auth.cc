// Authentication of agent requests: request signatures made with an issued
// key, and bearer installation tokens.
#include "tools/central/central.h"
#include "tools/central/crypto.h"
#include "tools/central/keys.h"

namespace de::central {

namespace {

outgoing refuse(std::string note) {
  return jsonError(401, "unauthorized", std::move(note));
}

}  // namespace

bool checkSignedHead(server& c, const incoming& in, keyRow& key, outgoing& fail) {
  if (in.repeatedAuth) {
    fail = refuse("signature header repeated");
    return false;
  }
  if (in.sig.key.empty()) {
    fail = refuse(faultText(sigFault::missing));
    return false;
  }
  if (in.sig.key.size() > 128 || !findKey(*c.db, in.sig.key, key)) {
    fail = refuse("unknown key");
    return false;
  }
  int64_t now = nowSeconds();
  if (now >= key.expires) {
    fail = refuse("key " + key.keyID + " expired or revoked");
    return false;
  }
  if (sigFault f = precheckSignature(c.nonces, in.sig, now); f != sigFault::none) {
    fail = refuse(std::string(faultText(f)) + " key=" + key.keyID);
    return false;
  }
  return true;
}

bool checkSigned(server& c, const incoming& in, std::string_view path, keyRow& key,
                 outgoing& fail) {
  if (!checkSignedHead(c, in, key, fail)) return false;
  sigFault f =
      checkSignature(c.nonces, in.sig, path, in.body, keySecret(c.master, key.keyID), nowSeconds());
  if (f == sigFault::busy || f == sigFault::keyBusy) {
    fail = jsonError(503, "busy", faultText(f) + (" key=" + key.keyID));
    return false;
  }
  if (f != sigFault::none) {
    fail = refuse(std::string(faultText(f)) + " key=" + key.keyID);
    return false;
  }
  return true;
}

bool checkBearer(server& c, const incoming& in, std::string& tokenID, outgoing& fail) {
  constexpr std::string_view prefix = "Bearer ";
  if (in.repeatedAuth || in.authorization.size() <= prefix.size() ||
      in.authorization.substr(0, prefix.size()) != prefix) {
    fail = refuse("no bearer token");
    return false;
  }
  std::string_view token = in.authorization.substr(prefix.size());
  std::string digest = sha256Hex(token);
  // Every accepted token is compared, so timing does not tell which matched.
  bool known = false;
  for (const std::string& d : c.tokenDigests) known |= equalConstantTime(digest, d);
  if (!known) {
    fail = refuse("unknown token");
    return false;
  }
  tokenID = digest.substr(0, 16);
  return true;
}

}  // namespace de::central
