#include "tools/central/keys.h"

#include "agent/common/text.h"
#include "agent/json/writer.h"
#include "agent/platform/platform.h"
#include "tools/central/crypto.h"

namespace de::central {

error loadMasterKey(const std::string& path, std::string& master) {
  platform::fileInfo info;
  if (platform::statFile(path, info).ok()) {
    std::string text;
    if (error e = platform::readWholeFile(path, text); !e.ok()) return e;
    text = std::string(trimSpace(text));
    if (text.size() < 32) return error::of("master key file " + path + " is too short");
    master = std::move(text);
    return {};
  }
  std::string fresh = randomHex(32);
  // Written under a temporary name first so a crash never leaves half a key.
  std::string tmp = path + ".tmp";
  if (error e = platform::writeFileSync(tmp, fresh + "\n", 0600); !e.ok()) return e;
  if (error e = platform::renameReplace(tmp, path); !e.ok()) return e;
  master = std::move(fresh);
  return {};
}

std::string keySecret(std::string_view master, std::string_view keyID) {
  std::string msg = "nydo-key-secret\n";
  msg += keyID;
  return hmacSha256Hex(master, msg);
}

keyRow newKey(std::string_view agentID, std::string_view tokenID, int64_t now, int64_t ttl) {
  keyRow row;
  row.keyID = "k_" + randomHex(12);
  row.agentID = std::string(agentID);
  row.tokenID = std::string(tokenID);
  row.issued = now;
  row.expires = now + ttl;
  return row;
}

std::string keyReply(const keyRow& row, std::string_view secret) {
  std::string out;
  json::objectWriter key(out);
  key.str("key_id", row.keyID);
  key.str("secret", secret);
  key.integer("expires", row.expires);
  key.str("agent_id", row.agentID);
  key.close();
  return out;
}

}  // namespace de::central
