// Enrollment, rotation and the legacy (no enrollment) mode of nydo-central.
#include <gtest/gtest.h>

#include "central/central_harness.h"
#include "central/enroll_helper.h"

namespace de::testing {
namespace {

TEST(CentralEnroll, KnownTokenGetsAKeyBoundToTheAgent) {
  runningCentral c({"--token", "nydo_demo", "--token", "other_token", "--key-ttl", "3600"});
  int64_t before = unixNow();
  httpReply r = c.bearer("/api/agent/enroll", enrollBody("win-0123456789abcdef"), "nydo_demo");
  ASSERT_EQ(r.status, 200) << r.body;
  issuedKey k = readKey(r.body);
  EXPECT_FALSE(k.key.id.empty());
  EXPECT_EQ(k.key.secret.size(), 64u);
  EXPECT_EQ(k.agentID, "win-0123456789abcdef");
  EXPECT_GE(k.expires, before + 3600);
  EXPECT_LE(k.expires, unixNow() + 3600);

  // The second token works too, and gives a different key.
  issuedKey k2 = enrollAs(c, "win-2", "other_token");
  EXPECT_NE(k2.key.id, k.key.id);
  EXPECT_NE(k2.key.secret, k.key.secret);

  auto agents = query(c.db(),
                      "SELECT agent_id, host, os_name, version, token_id FROM agents "
                      "WHERE agent_id = 'win-0123456789abcdef'");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0][1], "host-1");
  EXPECT_EQ(agents[0][2], "Windows 11 Pro");
  EXPECT_EQ(agents[0][3], "3.1-go");
  EXPECT_EQ(agents[0][4], sha256("nydo_demo").substr(0, 16));
  auto keys = query(c.db(), "SELECT agent_id, expires FROM keys WHERE key_id = '" + k.key.id + "'");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0][0], "win-0123456789abcdef");
  EXPECT_EQ(keys[0][1], std::to_string(k.expires));

  // Neither the token nor the secret is written to the database or the log.
  c.stop();
  std::string everything = readText(c.db()) + readText(c.db() + "-wal") + readText(c.log());
  EXPECT_EQ(everything.find("nydo_demo"), std::string::npos);
  EXPECT_EQ(everything.find(k.key.secret), std::string::npos);
  EXPECT_NE(readText(c.log()).find("POST /api/agent/enroll 200"), std::string::npos);
}

TEST(CentralEnroll, RefusesUnknownOrMissingTokens) {
  runningCentral c({"--token", "nydo_demo"});
  struct {
    const char* name;
    headerList headers;
  } cases[] = {
      {"unknown token", {{"Authorization", "Bearer nydo_other"}}},
      {"token prefix", {{"Authorization", "Bearer nydo_dem"}}},
      {"no header", {}},
      {"not bearer", {{"Authorization", "Basic bnlkb19kZW1v"}}},
      {"two tokens", {{"Authorization", "Bearer nydo_demo"}, {"Authorization", "Bearer x"}}},
  };
  for (auto& tc : cases) {
    httpReply r = c.post("/api/agent/enroll", enrollBody("win-1"), tc.headers);
    EXPECT_EQ(r.status, 401) << tc.name;
  }
  EXPECT_TRUE(query(c.db(), "SELECT * FROM keys").empty());
}

TEST(CentralEnroll, ReplacesAnUnusableAgentID) {
  runningCentral c({"--token", "nydo_demo"});
  for (std::string id : std::vector<std::string>{"", "*", std::string(200, 'a'), "bad\\nid"}) {
    issuedKey k = enrollAs(c, id);
    EXPECT_FALSE(k.agentID.empty());
    EXPECT_NE(k.agentID, id);
  }
}

TEST(CentralEnroll, NoEnrollModeAnswers404AndTakesBearerUploads) {
  runningCentral c({"--token", "nydo_demo", "--no-enroll"});
  EXPECT_EQ(c.bearer("/api/agent/enroll", enrollBody("win-1"), "nydo_demo").status, 404);
  EXPECT_EQ(c.bearer("/api/agent/enroll", enrollBody("win-1"), "unknown").status, 404);

  std::string batch =
      R"({"agent_id":"win-legacy","host":"h","lines":["one","two"],"vendor":"wazuh"})";
  httpReply ok = c.bearer("/api/ingest", batch, "nydo_demo");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"accepted":2})");
  EXPECT_EQ(c.bearer("/api/ingest", batch, "unknown").status, 401);
  EXPECT_EQ(c.post("/api/ingest", batch).status, 401);

  auto rows = query(c.db(), "SELECT agent_id, vendor, line FROM alerts ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"win-legacy", "wazuh", "one"}));
  EXPECT_EQ(rows[1][2], "two");
}

TEST(CentralEnroll, BearerUploadIsRefusedWhenEnrollmentIsOn) {
  runningCentral c({"--token", "nydo_demo"});
  httpReply r = c.bearer("/api/ingest", R"({"lines":["x"]})", "nydo_demo");
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(query(c.db(), "SELECT * FROM alerts").empty());
}

TEST(CentralRotate, NewKeyWorksAndOldKeyIsRevoked) {
  runningCentral c({"--token", "nydo_demo", "--rotate-grace", "0"});
  issuedKey old = enrollAs(c, "win-rot");
  httpReply r = c.postSigned(old.key, "/api/agent/rotate", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  issuedKey fresh = readKey(r.body);
  EXPECT_FALSE(fresh.key.id.empty());
  EXPECT_NE(fresh.key.id, old.key.id);
  EXPECT_EQ(fresh.agentID, "win-rot");

  EXPECT_EQ(c.postSigned(fresh.key, "/api/ingest", R"({"lines":null})").status, 200);
  EXPECT_EQ(c.postSigned(old.key, "/api/ingest", R"({"lines":null})").status, 401);
  EXPECT_EQ(c.postSigned(old.key, "/api/agent/rotate", "{}").status, 401);
}

TEST(CentralRotate, OldKeyKeepsWorkingDuringTheGrace) {
  runningCentral c({"--token", "nydo_demo", "--rotate-grace", "120"});
  issuedKey old = enrollAs(c, "win-rot");
  ASSERT_EQ(c.postSigned(old.key, "/api/agent/rotate", "{}").status, 200);
  httpReply r = c.postSigned(old.key, "/api/ingest", R"({"lines":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The shortened expiry is announced, so an agent that missed the new key
  // rotates again.
  json::document doc;
  ASSERT_TRUE(doc.parse(r.body));
  int64_t expires = doc.root().find("key_expires").asInt();
  EXPECT_LE(expires, unixNow() + 120);
  EXPECT_GT(expires, unixNow());
}

}  // namespace
}  // namespace de::testing
