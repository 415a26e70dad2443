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

  int64_t now = unixSeconds();
  double precise = unixPrecise();
  keyRow key;
  if (error e = issueKey(db, a.agentID, tokenID, now, opts.keyTTL, key); !e.ok())
    return jsonError(500, "storage", e.message);
  key.enrollment = key.keyID;
  if (error e = saveEnrollment(db, key.enrollment, a, precise); !e.ok())
    return jsonError(500, "storage", e.message);
  // Anyone with the installation token may name any agent id. While the id
  // has a live enrollment, a new one keeps its own record and the machine
  // shown for the id stays the one that enrolled first.
  bool clash = !regularEnrollment(db, key, static_cast<double>(now));
  if (!clash) {
    if (error e = saveAgent(db, a, precise); !e.ok()) return jsonError(500, "storage", e.message);
  }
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
  keyRow key;
  key.enrollment = old.enrollment;  // a rotated key stays in its enrollment
  if (error e = issueKey(db, old.agentID, old.tokenID, now, opts.keyTTL, key); !e.ok())
    return jsonError(500, "storage", e.message);
  // A short grace lets requests already signed with the old key through; a
  // lost reply only costs the agent a fresh enrollment after the grace.
  if (error e = revokeKey(db, old.keyID, now, now + opts.rotateGrace); !e.ok())
    return jsonError(500, "storage", e.message);
  return {200, keyReply(key, keySecret(creds.master, key.keyID)),
          "agent=" + old.agentID + " key=" + old.keyID + " -> " + key.keyID};
}

}  // namespace de::central
