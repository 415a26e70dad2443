#include "agent/protocol/ingest.h"

#include <memory>
#include <optional>

#include "agent/common/text.h"
#include "agent/identity/identity.h"
#include "agent/json/writer.h"
#include "agent/protocol/enroll.h"
#include "agent/protocol/exchange.h"
#include "agent/protocol/health.h"
#include "agent/protocol/replies.h"
#include "agent/runtime/log.h"
#include "agent/runtime/version.h"

namespace de {

namespace {

constexpr std::string_view kIngestPath = "/api/ingest";
constexpr double kRotateBefore = 604800;  // seven days
constexpr size_t kExcerpt = 160;

// Bearer-token upload of a token the server enrolls no machines for.
postResult legacyUpload(agent& a, std::string_view token, std::string_view payload) {
  exchangeReply r = doExchange(a, kIngestPath, payload, token, nullptr);
  int64_t accepted = decodeIngestReply(r.body).accepted;
  if (r.err) return {accepted, std::move(r.err)};
  if (r.status == 200) return {accepted, {}};
  return {accepted, error::of(fmt("servidor recusou (%d)", {r.status}))};
}

}  // namespace

bool rotationDue(double keyExpires, double now) {
  return keyExpires > 0 && keyExpires - now < kRotateBefore;
}

std::string ingestPayload(const agent& a, const sourceCfg& src,
                          const std::vector<std::string_view>& lines, const std::string* health) {
  size_t size = 512 + src.Vendor.size() + (health ? health->size() : 0);
  // Alert lines are JSON, and every quote in them gains a backslash: room for
  // one escape in six bytes is usually enough for the whole body at once.
  for (std::string_view l : lines) size += l.size() + l.size() / 6 + 8;
  std::string out;
  out.reserve(size);
  json::objectWriter w(out);
  w.str("agent_id", a.ident.AgentID);
  w.str("arch", a.ident.Arch);
  w.str("distro", a.ident.Distro);
  if (health) w.key("health") += *health;
  w.str("host", a.host);
  w.str("ip", a.ident.IP);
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
  w.str("os", a.ident.OS);
  w.str("os_name", a.ident.OsName);
  w.str("os_version", a.ident.OsVersion);
  w.str("vendor", src.Vendor);
  w.str("version", kVersion);
  w.close();
  return out;
}

postResult post(agent& a, const sourceCfg& src, const std::vector<std::string_view>& lines) {
  // Asked on every attempt, before the authentication is known: the minute's
  // slot goes to whichever attempt comes first.
  std::optional<std::string> h = health(a, src);
  const std::string payload = ingestPayload(a, src, lines, h ? &*h : nullptr);
  const std::string& token = src.Token;

  if (a.legacy.count(token)) return legacyUpload(a, token, payload);

  const std::string id = tid(token);
  // Held for the whole attempt: a rotation may replace the store's entry.
  std::shared_ptr<key> k;
  if (auto it = a.keys.find(id); it != a.keys.end()) k = it->second;
  if (!k) {
    k = enroll(a, token);
    if (!k) {
      if (a.legacy.count(token)) return legacyUpload(a, token, payload);
      return {0, error::of("máquina ainda não registrada")};
    }
  }

  exchangeReply r = doExchange(a, kIngestPath, payload, {}, k.get());
  if (r.err) return {0, std::move(r.err)};
  if (r.status == 401) {
    logf("[!] chave recusada: %s", {cutTrimmed(r.body, kExcerpt)});
    a.keys.erase(id);
    saveKeys(a);
    return {0, error::of("chave recusada")};
  }
  if (r.status != 200) {
    return {0,
            error::of(fmt("servidor recusou (%d): %s", {r.status, cutTrimmed(r.body, kExcerpt)}))};
  }
  ingestReply rep = decodeIngestReply(r.body);
  // The time after the reply arrived, as the server's expiry is measured.
  if (rotationDue(rep.keyExpires, unixNow())) rotate(a, token, *k);
  return {rep.accepted, {}};
}

}  // namespace de
