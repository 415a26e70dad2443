#include "agent/protocol/enroll.h"

#include "agent/common/text.h"
#include "agent/common/version.h"
#include "agent/io/log.h"
#include "agent/json/writer.h"
#include "agent/machine/identity.h"
#include "agent/protocol/replies.h"

namespace de::protocol {

namespace {

constexpr std::string_view kEnrollPath = "/api/agent/enroll";
constexpr std::string_view kRotatePath = "/api/agent/rotate";
constexpr size_t kExcerpt = 160;

// Puts the token's new key in the store and on disk. A keys.json that cannot
// be written is not reported: the key serves from memory, and the next change
// of the store writes the file whole again.
void store(keyStore& keys, std::string_view token, std::shared_ptr<key> k) {
  keys.keys[machine::tid(token)] = std::move(k);
  saveKeys(keys).ignore();
}

}  // namespace

std::string enrollPayload(const centralLink& link) {
  std::string out;
  out.reserve(256);
  json::objectWriter w(out);
  w.str("agent_id", link.ident.AgentID);
  w.str("arch", link.ident.Arch);
  w.str("distro", link.ident.Distro);
  w.str("host", link.host);
  w.str("ip", link.ident.IP);
  w.str("os", link.ident.OS);
  w.str("os_name", link.ident.OsName);
  w.str("os_version", link.ident.OsVersion);
  w.str("version", kVersion);
  w.close();
  return out;
}

std::shared_ptr<key> enroll(const centralLink& link, keyStore& keys, std::string_view token) {
  exchangeReply r = doExchange(link, kEnrollPath, enrollPayload(link), token, nullptr);
  if (!r.err.ok()) {
    logf("[!] registro falhou: %v", {logSafe(r.err.message)});
    return nullptr;
  }
  if (r.status == 404) {
    keys.legacy.emplace(token);
    logf("[i] servidor sem registro por máquina: usando o token do cliente");
    return nullptr;
  }
  if (r.status != 200) {
    logf("[!] registro recusado (%d): %s", {r.status, logSafe(cutTrimmed(r.body, kExcerpt))});
    return nullptr;
  }
  std::shared_ptr<key> k = decodeKeyReply(r.body);
  if (!k) return nullptr;
  store(keys, token, k);
  logf("[+] máquina registrada: chave %s", {logSafe(k->KeyID)});
  return k;
}

void rotate(const centralLink& link, keyStore& keys, std::string_view token, const key& current) {
  exchangeReply r = doExchange(link, kRotatePath, "{}", {}, &current);
  // A failed rotation keeps the current key; the next upload asks again.
  if (!r.err.ok()) return;
  rotationReplied(keys, token, r.status, r.body);
}

void rotationReplied(keyStore& keys, std::string_view token, int status, std::string_view body) {
  if (status != 200) return;
  std::shared_ptr<key> k = decodeKeyReply(body);
  if (!k) return;
  store(keys, token, k);
  logf("[+] chave rotacionada: %s", {logSafe(k->KeyID)});
}

}  // namespace de::protocol
