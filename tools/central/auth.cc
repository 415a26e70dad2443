// Authentication of agent requests: request signatures made with an issued
// key, and bearer installation tokens.
#include "tools/central/auth.h"

#include "agent/common/clock.h"
#include "agent/common/text.h"
#include "agent/json/writer.h"
#include "agent/platform/platform.h"
#include "tools/central/crypto.h"
#include "tools/central/keys.h"

namespace de::central {

namespace {

outgoing refuse(std::string note) {
  return jsonError(401, "unauthorized", std::move(note));
}

// A time stamp outside the window says that the machine's clock is off, not
// that its key is bad. An agent drops its key on a 401 and enrolls again,
// which a wrong clock would have it do at every request, for a key that
// fares no better; any other refusal keeps the key, and the batch is sent
// again later. The answer gives the server's time, as the Date header of
// every answer does.
outgoing clockOff(int64_t now, std::string note) {
  outgoing o;
  o.status = 403;
  json::objectWriter w(o.body);
  w.str("error", faultText(sigFault::stale));
  w.integer("server_time", now);
  w.close();
  o.note = std::move(note);
  return o;
}

outgoing refuseFault(sigFault f, int64_t now, const keyRow& key) {
  std::string note = std::string(faultText(f)) + " key=" + key.keyID;
  return f == sigFault::stale ? clockOff(now, std::move(note)) : refuse(std::move(note));
}

}  // namespace

error loadTokens(const centralOptions& opts, credentials& creds) {
  std::vector<std::string> tokens = opts.tokens;
  if (!opts.tokenFile.empty()) {
    std::string text;
    if (error e = platform::readWholeFile(opts.tokenFile, text); !e.ok()) return e;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line = trimSpace(std::string_view(text).substr(start, end - start));
      if (!line.empty() && line[0] != '#') tokens.emplace_back(line);
      start = end + 1;
    }
  }
  for (const std::string& t : tokens) creds.tokenDigests.push_back(sha256Hex(t));
  return {};
}

bool checkSignedHead(store& db, const credentials& creds, const incoming& in, keyRow& key,
                     outgoing& fail) {
  if (in.repeatedAuth) {
    fail = refuse("signature header repeated");
    return false;
  }
  if (in.sig.key.empty()) {
    fail = refuse(faultText(sigFault::missing));
    return false;
  }
  if (in.sig.key.size() > 128 || !findKey(db, in.sig.key, key)) {
    fail = refuse("unknown key");
    return false;
  }
  int64_t now = unixSeconds();
  if (now >= key.expires) {
    fail = refuse("key " + key.keyID + " expired or revoked");
    return false;
  }
  if (sigFault f = precheckSignature(creds.nonces, in.sig, now); f != sigFault::none) {
    fail = refuseFault(f, now, key);
    return false;
  }
  return true;
}

bool checkSigned(store& db, credentials& creds, const incoming& in, std::string_view path,
                 keyRow& key, outgoing& fail) {
  if (!checkSignedHead(db, creds, in, key, fail)) return false;
  int64_t now = unixSeconds();
  sigFault f =
      checkSignature(creds.nonces, in.sig, path, in.body, keySecret(creds.master, key.keyID), now);
  if (f == sigFault::busy || f == sigFault::keyBusy) {
    fail = jsonError(503, "busy", faultText(f) + (" key=" + key.keyID));
    return false;
  }
  if (f != sigFault::none) {
    fail = refuseFault(f, now, key);
    return false;
  }
  return true;
}

bool checkBearer(const credentials& creds, const incoming& in, std::string& tokenID,
                 outgoing& fail) {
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
  for (const std::string& d : creds.tokenDigests) known |= equalConstantTime(digest, d);
  if (!known) {
    fail = refuse("unknown token");
    return false;
  }
  tokenID = digest.substr(0, 16);
  return true;
}

}  // namespace de::central
