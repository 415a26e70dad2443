#include "agent/protocol/ingest.h"

#include <memory>
#include <optional>

#include "agent/common/clock.h"
#include "agent/common/text.h"
#include "agent/common/version.h"
#include "agent/io/log.h"
#include "agent/json/writer.h"
#include "agent/machine/identity.h"
#include "agent/protocol/enroll.h"
#include "agent/protocol/replies.h"

namespace de::protocol {

namespace {

constexpr std::string_view kIngestPath = "/api/ingest";
constexpr double kRotateBefore = 604800;  // seven days
constexpr size_t kExcerpt = 160;

// Bearer-token upload of a token the server enrolls no machines for.
postResult legacyUpload(const centralLink& link, std::string_view token, std::string_view payload) {
  exchangeReply r = doExchange(link, kIngestPath, payload, token, nullptr);
  int64_t accepted = decodeIngestReply(r.body).accepted;
  if (!r.err.ok()) return {accepted, std::move(r.err)};
  if (r.status == 200) return {accepted, {}};
  return {accepted, error::of(fmt("servidor recusou (%d)", {r.status}))};
}

}  // namespace

bool rotationDue(double keyExpires, double now) {
  return keyExpires > 0 && keyExpires - now < kRotateBefore;
}

std::string ingestPayload(const centralLink& link, const sourceCfg& src,
                          const std::vector<std::string_view>& lines, const std::string* health) {
  size_t size = 512 + src.Vendor.size() + (health ? health->size() : 0);
  // Alert lines are JSON, and every quote in them gains a backslash: room for
  // one escape in six bytes is usually enough for the whole body at once.
  for (std::string_view l : lines) size += l.size() + l.size() / 6 + 8;
  std::string out;
  out.reserve(size);
  json::objectWriter w(out);
  w.str("agent_id", link.ident.AgentID);
  w.str("arch", link.ident.Arch);
  w.str("distro", link.ident.Distro);
  if (health) w.key("health") += *health;
  w.str("host", link.host);
  w.str("ip", link.ident.IP);
  std::string& l = w.key("lines");
  if (lines.empty()) {
    // A heartbeat: the server tells it from a batch by null, never [].
    json::writeNull(l);
  } else {
    l += '[';
    for (size_t i = 0; i < lines.size(); i++) {
      if (i) l += ',';
      json::writeString(l, lines[i]);
    }
    l += ']';
  }
  w.str("os", link.ident.OS);
  w.str("os_name", link.ident.OsName);
  w.str("os_version", link.ident.OsVersion);
  w.str("vendor", src.Vendor);
  w.str("version", kVersion);
  w.close();
  return out;
}

postResult post(const centralLink& link, keyStore& keys, const sourceCfg& src,
                const std::vector<std::string_view>& lines, const std::string* health) {
  const std::string payload = ingestPayload(link, src, lines, health);
  const std::string& token = src.Token;

  if (keys.legacy.count(token)) return legacyUpload(link, token, payload);

  const std::string id = machine::tid(token);
  // Held for the whole attempt: a rotation may replace the store's entry.
  std::shared_ptr<key> k;
  if (auto it = keys.keys.find(id); it != keys.keys.end()) k = it->second;
  if (!k) {
    k = enroll(link, keys, token);
    if (!k) {
      if (keys.legacy.count(token)) return legacyUpload(link, token, payload);
      return {0, error::of("máquina ainda não registrada")};
    }
  }

  exchangeReply r = doExchange(link, kIngestPath, payload, {}, k.get());
  if (!r.err.ok()) return {0, std::move(r.err)};
  if (r.status == 401) {
    logf("[!] chave recusada: %s", {logSafe(cutTrimmed(r.body, kExcerpt))});
    keys.keys.erase(id);
    // Not reported: the key is gone from memory, and the next enrollment
    // rewrites the file.
    saveKeys(keys).ignore();
    return {0, error::of("chave recusada")};
  }
  if (r.status != 200) {
    return {0,
            error::of(fmt("servidor recusou (%d): %s", {r.status, cutTrimmed(r.body, kExcerpt)}))};
  }
  ingestReply rep = decodeIngestReply(r.body);
  // The time after the reply arrived, as the server's expiry is measured.
  if (rotationDue(rep.keyExpires, unixNow())) rotate(link, keys, token, *k);
  return {rep.accepted, {}};
}

}  // namespace de::protocol
