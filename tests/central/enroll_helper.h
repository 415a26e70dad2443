// Enrollment as an agent makes it, for the tests that need a key first.
#pragma once

#include "agent/json/value.h"
#include "central/central_harness.h"

namespace de::testing {

struct issuedKey {
  testKey key;
  int64_t expires = 0;
  std::string agentID;
};

inline std::string enrollBody(const std::string& agentID, const std::string& host = "host-1") {
  return R"({"agent_id":")" + agentID + R"(","arch":"amd64","distro":"","host":")" + host +
         R"(","ip":"10.0.0.5","os":"windows","os_name":"Windows 11 Pro","os_version":"10.0.22631","version":"3.1-go"})";
}

// Reads the key record a reply carries; an empty id when the reply is not one.
inline issuedKey readKey(const std::string& body) {
  issuedKey k;
  json::document doc;
  if (!doc.parse(body)) return k;
  json::value key = doc.root();
  k.key.id = std::string(key.find("key_id").asString());
  k.key.secret = std::string(key.find("secret").asString());
  k.expires = key.find("expires").isInteger() ? key.find("expires").asInt() : 0;
  k.agentID = std::string(key.find("agent_id").asString());
  return k;
}

inline issuedKey enrollAs(const runningCentral& c, const std::string& agentID,
                          const std::string& token = "nydo_demo") {
  httpReply r = c.bearer("/api/agent/enroll", enrollBody(agentID), token);
  EXPECT_EQ(r.status, 200) << r.body;
  issuedKey k = readKey(r.body);
  EXPECT_FALSE(k.key.id.empty()) << r.body;
  return k;
}

}  // namespace de::testing
