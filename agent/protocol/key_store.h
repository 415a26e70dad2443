// The key store: the machine's signing key per installation token, persisted
// as keys.json, and the set of tokens the server enrolls no machines for.
// Owned by the agent for the life of the process; one thread uses it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "agent/common/error.h"

namespace de::protocol {

// One signing key as the server issued it (keys.json member order).
struct key {
  std::string KeyID;
  std::string Secret;
  double Expires = 0;
  std::string AgentID;
};

struct keyStore {
  std::string path;  // keys.json in the state folder
  // token id -> key; an entry may hold no key (null in keys.json).
  std::unordered_map<std::string, std::shared_ptr<key>> keys;
  // installation tokens whose enrollment was answered 404; never persisted.
  std::unordered_set<std::string> legacy;
};

// True when the key id goes into the X-Nydo-Key header of a request exactly as
// it is: within the header length limit, without a control character, and
// without white space at either end (which the header would lose). A key that
// fails this could never be sent, so no refusal would ever clear it either.
bool sendableKeyID(std::string_view id);

// keys.json's place in the state folder.
std::string keysPath(const std::string& stateDir);

// The store of the state folder, filled from keys.json when it is readable.
keyStore openKeyStore(const std::string& stateDir);

// Rewrites keys.json whole (atomically). On failure the table stays in
// memory and the next change writes it again.
error saveKeys(const keyStore& store);

// Fills the table from file text; text that is not a JSON object leaves it
// as it is. An entry whose key id cannot be sent is left out, as if absent,
// so that the token enrolls anew.
void decodeKeys(keyStore& store, std::string_view text);
// keys.json's bytes: compact, members in byte order.
std::string encodeKeys(const keyStore& store);

}  // namespace de::protocol
