#include "agent/protocol/enroll.h"

#include "agent/common/text.h"
#include "agent/identity/identity.h"
#include "agent/json/writer.h"
#include "agent/protocol/exchange.h"
#include "agent/protocol/replies.h"
#include "agent/runtime/log.h"
#include "agent/runtime/version.h"

namespace de {

namespace {

constexpr std::string_view kEnrollPath = "/api/agent/enroll";
constexpr std::string_view kRotatePath = "/api/agent/rotate";
constexpr size_t kExcerpt = 160;

}  // namespace

std::string enrollPayload(const agent& a) {
  std::string out;
  out.reserve(256);
  json::objectWriter w(out);
  w.str("agent_id", a.ident.AgentID);
  w.str("arch", a.ident.Arch);
  w.str("distro", a.ident.Distro);
  w.str("host", a.host);
  w.str("ip", a.ident.IP);
  w.str("os", a.ident.OS);
  w.str("os_name", a.ident.OsName);
  w.str("os_version", a.ident.OsVersion);
  w.str("version", kVersion);
  w.close();
  return out;
}

std::shared_ptr<key> enroll(agent& a, std::string_view token) {
  exchangeReply r = doExchange(a, kEnrollPath, enrollPayload(a), token, nullptr);
  if (r.err) {
    logf("[!] registro falhou: %v", {r.err.message});
    return nullptr;
  }
  if (r.status == 404) {
    a.legacy.emplace(token);
    logf("[i] servidor sem registro por máquina: usando o token do cliente");
    return nullptr;
  }
  if (r.status != 200) {
    logf("[!] registro recusado (%d): %s", {r.status, cutTrimmed(r.body, kExcerpt)});
    return nullptr;
  }
  std::shared_ptr<key> k = decodeKeyReply(r.body);
  if (!k) return nullptr;
  a.keys[tid(token)] = k;
  saveKeys(a);
  logf("[+] máquina registrada: chave %s", {k->KeyID});
  return k;
}

void rotate(agent& a, std::string_view token, const key& current) {
  exchangeReply r = doExchange(a, kRotatePath, "{}", {}, &current);
  if (r.err) return;
  rotationReplied(a, token, r.status, r.body);
}

void rotationReplied(agent& a, std::string_view token, int status, std::string_view body) {
  if (status != 200) return;
  std::shared_ptr<key> k = decodeKeyReply(body);
  if (!k) return;
  a.keys[tid(token)] = k;
  saveKeys(a);
  logf("[+] chave rotacionada: %s", {k->KeyID});
}

}  // namespace de
