#include "agent/protocol/key_store.h"

#include "agent/http/client.h"
#include "agent/io/files.h"
#include "agent/json/value.h"
#include "agent/json/writer.h"
#include "agent/platform/platform.h"

namespace de::protocol {

bool sendableKeyID(std::string_view id) {
  if (!http::sendableHeaderValue(id)) return false;
  if (id.find('\t') != std::string_view::npos) return false;
  return id.empty() || (id.front() != ' ' && id.back() != ' ');
}

std::string keysPath(const std::string& stateDir) {
  return platform::pathJoin(stateDir, "keys.json");
}

keyStore openKeyStore(const std::string& stateDir) {
  keyStore store;
  store.path = keysPath(stateDir);
  // An unreadable file is an empty store: enrollment fills it again.
  decodeKeys(store, readStateFile(store.path, kSmallFileLimit));
  return store;
}

std::string encodeKeys(const keyStore& store) {
  std::string out;
  json::objectWriter w(out);
  for (auto* e : json::byteOrder(store.keys)) {
    std::string& o = w.key(e->first);
    if (!e->second) {
      json::writeNull(o);
      continue;
    }
    const key& k = *e->second;
    json::objectWriter kw(o);
    kw.str("key_id", k.KeyID);
    kw.str("secret", k.Secret);
    kw.number("expires", k.Expires);
    kw.str("agent_id", k.AgentID);
    kw.close();
  }
  w.close();
  return out;
}

void decodeKeys(keyStore& store, std::string_view text) {
  json::document doc;
  // The whole text is validated before anything is stored.
  if (!doc.parse(text) || !doc.root().isObject()) return;
  json::value root = doc.root();
  for (size_t i = 0; i < root.size(); i++) {
    json::value v = root.at(i);
    std::string tokenID(root.keyAt(i));
    // Null is no key; a value of another type fills nothing, which leaves an
    // empty key record (one the server refuses, after which enrollment runs).
    if (v.isNull()) {
      store.keys[tokenID].reset();
      continue;
    }
    auto k = std::make_shared<key>();
    if (v.isObject()) {
      json::decoder d;
      d.text(v, "key_id", k->KeyID);
      d.text(v, "secret", k->Secret);
      d.number(v, "expires", k->Expires);
      d.text(v, "agent_id", k->AgentID);
    }
    if (!sendableKeyID(k->KeyID)) {
      store.keys.erase(tokenID);
      continue;
    }
    store.keys[tokenID] = std::move(k);
  }
}

error saveKeys(const keyStore& store) {
  return writeJSON(store.path, encodeKeys(store));
}

}  // namespace de::protocol
