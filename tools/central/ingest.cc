#include "tools/central/ingest.h"

#include "agent/common/clock.h"
#include "agent/json/writer.h"
#include "tools/central/json_copy.h"

namespace de::central {

namespace {

constexpr size_t kReusedDocumentBody = 8u << 20;

// A member that must be a string when present.
bool textMember(json::value obj, std::string_view name, std::string& out) {
  json::value v = obj.find(name);
  if (!v.present() || v.isNull()) return true;
  if (!v.isString()) return false;
  out = std::string(v.asString());
  return true;
}

}  // namespace

outgoing handleIngest(const centralOptions& opts, store& db, credentials& creds,
                      ingestState& ingest, const incoming& in, std::string_view path) {
  keyRow key;
  std::string tokenID;
  outgoing fail;
  bool keyed = !in.sig.key.empty() || !opts.noEnroll;
  if (keyed ? !checkSigned(db, creds, in, path, key, fail) : !checkBearer(creds, in, tokenID, fail))
    return fail;

  // The shared document keeps its parser's memory between uploads; a rare
  // huge upload gets one of its own so that memory is not held for good.
  json::document own;
  json::document& doc = in.body.size() <= kReusedDocumentBody ? ingest.doc : own;
  bool parsed = in.bodyPadded ? doc.parsePadded(in.body) : doc.parse(in.body);
  if (!parsed || !doc.root().isObject()) return jsonError(400, "body is not a JSON object");
  json::value body = doc.root();

  upload u;
  u.received = unixPrecise();
  agentInfo a;
  bool ok = textMember(body, "vendor", u.vendor) && textMember(body, "host", a.host) &&
            textMember(body, "agent_id", a.agentID) && textMember(body, "ip", a.ip) &&
            textMember(body, "os", a.os) && textMember(body, "os_name", a.osName) &&
            textMember(body, "os_version", a.osVersion) && textMember(body, "arch", a.arch) &&
            textMember(body, "distro", a.distro) && textMember(body, "version", a.version);
  if (!ok) return jsonError(400, "a member has the wrong type");

  size_t lineCount = 0;
  json::value lines = body.find("lines");
  if (lines.present() && !lines.isNull()) {
    if (!lines.isArray()) return jsonError(400, "lines is not an array");
    for (size_t i = 0; i < lines.size(); ++i)
      if (!lines.at(i).isString()) return jsonError(400, "a line is not a string");
    lineCount = lines.size();
    // Counting needs no copies of the lines.
    if (!opts.countOnly) {
      u.lines.reserve(lineCount);
      for (size_t i = 0; i < lineCount; ++i) u.lines.push_back(lines.at(i).asString());
    }
  }
  json::value health = body.find("health");
  if (health.isObject())
    writeValue(u.health, health);
  else if (health.present() && !health.isNull())
    return jsonError(400, "health is not an object");

  // A key names its machine; only a bearer upload has to be taken at its word.
  if (keyed) a.agentID = key.agentID;
  a.tokenID = keyed ? key.tokenID : tokenID;
  u.agentID = a.agentID;
  u.keyID = key.keyID;
  u.host = a.host;

  ingest.requests++;
  ingest.lines += lineCount;
  std::string note = "agent=" + u.agentID + " lines=" + std::to_string(lineCount);
  if (opts.countOnly) {
    note += " total=" + std::to_string(ingest.lines);
  } else {
    // An upload under a clashing enrollment is kept, but does not speak for
    // the machine shown under the agent id.
    bool regular = !keyed || regularEnrollment(db, key, u.received);
    u.latestHealth = regular;
    if (keyed) u.enrollment = key.enrollment;
    if (error e = saveUpload(db, regular ? &a : nullptr, u); !e.ok()) {
      return jsonError(500, "storage", e.message);
    }
  }
  if (!u.health.empty()) note += " health";

  outgoing out;
  json::objectWriter w(out.body);
  w.integer("accepted", static_cast<int64_t>(lineCount));
  if (keyed) w.integer("key_expires", key.expires);
  w.close();
  out.note = std::move(note);
  return out;
}

}  // namespace de::central
