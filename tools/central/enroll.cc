#include "tools/central/enroll.h"

#include "agent/common/clock.h"
#include "agent/json/value.h"
#include "tools/central/crypto.h"
#include "tools/central/keys.h"
#include "tools/central/text_checks.h"

namespace de::central {

namespace {

// An agent id is kept when it is short, printable text; otherwise the
// server names the machine itself.
bool usableAgentID(std::string_view id) {
  return id != "*" && plainText(id, 128);
}

std::string member(json::value obj, std::string_view name) {
  json::value v = obj.find(name);
  return v.isString() ? std::string(v.asString()) : std::string();
}

}  // namespace

outgoing handleEnroll(const centralOptions& opts, store& db, const credentials& creds,
                      const incoming& in) {
  if (opts.noEnroll) return jsonError(404, "no per-machine enrollment");
  std::string tokenID;
  outgoing fail;
  if (!checkBearer(creds, in, tokenID, fail)) return fail;

  json::document doc;
  if (!doc.parse(in.body) || !doc.root().isObject())
    return jsonError(400, "body is not a JSON object");
  json::value body = doc.root();

  agentInfo a;
  a.agentID = member(body, "agent_id");
  if (!usableAgentID(a.agentID)) a.agentID = "agent-" + randomHex(8);
  a.tokenID = tokenID;
  a.host = member(body, "host");
  a.ip = member(body, "ip");
  a.os = member(body, "os");
  a.osName = member(body, "os_name");
  a.osVersion = member(body, "os_version");
  a.arch = member(body, "arch");
  a.distro = member(body, "distro");
  a.version = member(body, "version");

  keyRow key = newKey(a.agentID, tokenID, unixSeconds(), opts.keyTTL);
  key.enrollment = key.keyID;
  bool clash = false;
  if (error e = saveEnrolledKey(db, key, a, unixPrecise(), clash); !e.ok())
    return jsonError(500, "storage", e.message);
  return {
      200, keyReply(key, keySecret(creds.master, key.keyID)),
      "agent=" + a.agentID + " token=" + tokenID + " key=" + key.keyID + (clash ? " clash" : "")};
}

outgoing handleRotate(const centralOptions& opts, store& db, credentials& creds, const incoming& in,
                      std::string_view path) {
  keyRow old;
  outgoing fail;
  if (!checkSigned(db, creds, in, path, old, fail)) return fail;
  int64_t now = unixSeconds();
  keyRow key = newKey(old.agentID, old.tokenID, now, opts.keyTTL);
  key.enrollment = old.enrollment;  // a rotated key stays in its enrollment
  // A short grace lets requests already signed with the old key through; a
  // lost reply only costs the agent a fresh enrollment after the grace.
  if (error e = saveRotatedKey(db, key, old.keyID, now + opts.rotateGrace); !e.ok())
    return jsonError(500, "storage", e.message);
  return {200, keyReply(key, keySecret(creds.master, key.keyID)),
          "agent=" + old.agentID + " key=" + old.keyID + " -> " + key.keyID};
}

}  // namespace de::central
