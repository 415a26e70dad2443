// The ingest endpoint stores what a signed batch carries, and only that.
#include <gtest/gtest.h>

#include "central/central_harness.h"
#include "central/enroll_helper.h"

namespace de::testing {
namespace {

TEST(CentralIngest, StoresEveryLineWithItsOrigin) {
  runningCentral c({"--token", "nydo_demo", "--key-ttl", "86400"});
  issuedKey k = enrollAs(c, "win-ingest");
  // The body claims another agent id: the key decides whose lines these are.
  std::string body =
      R"({"agent_id":"win-impostor","arch":"amd64","health":{"clock":1700000000,"files":[{"off":12}]},)"
      R"("host":"PC-01","lines":["{\"rule\":\"a\u003cb\"}","ação ✓","plain"],"vendor":"rustinel","version":"3.1-go"})";
  httpReply r = c.postSigned(k.key, "/api/ingest", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"accepted":3,"key_expires":)" + std::to_string(k.expires) + "}");

  auto rows = query(c.db(), "SELECT agent_id, vendor, host, line FROM alerts ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"win-ingest", "rustinel", "PC-01", "{\"rule\":\"a<b\"}"}));
  EXPECT_EQ(rows[1][3], "ação ✓");
  EXPECT_EQ(rows[2][3], "plain");
  auto uploads = query(c.db(), "SELECT agent_id, key_id, lines, health FROM uploads");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0][0], "win-ingest");
  EXPECT_EQ(uploads[0][1], k.key.id);
  EXPECT_EQ(uploads[0][2], "3");
  EXPECT_EQ(uploads[0][3], R"({"clock":1700000000,"files":[{"off":12}]})");
  auto received = query(c.db(), "SELECT received FROM alerts LIMIT 1");
  EXPECT_NEAR(std::stod(received[0][0]), double(unixNow()), 60);
}

TEST(CentralIngest, HeartbeatIsRecordedWithoutLines) {
  runningCentral c({"--token", "nydo_demo"});
  issuedKey k = enrollAs(c, "win-hb");
  httpReply r = c.postSigned(k.key, "/api/ingest", R"({"host":"h","lines":null,"vendor":"wazuh"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("accepted":0)"), std::string::npos);
  EXPECT_TRUE(query(c.db(), "SELECT * FROM alerts").empty());
  auto uploads = query(c.db(), "SELECT lines, health, vendor FROM uploads");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0], (std::vector<std::string>{"0", "", "wazuh"}));
  auto seen = query(c.db(), "SELECT host FROM agents WHERE agent_id = 'win-hb'");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][0], "h");
}

TEST(CentralIngest, MalformedBatchesAreRefusedWhole) {
  runningCentral c({"--token", "nydo_demo"});
  issuedKey k = enrollAs(c, "win-bad");
  const char* bodies[] = {
      "not json",
      "[]",
      R"({"lines":"one line"})",
      R"({"lines":["ok",42]})",
      R"({"lines":["ok"],"vendor":7})",
      R"({"lines":["ok"],"health":"fine"})",
      R"({"lines":["ok"]} trailing)",
  };
  for (const char* b : bodies) EXPECT_EQ(c.postSigned(k.key, "/api/ingest", b).status, 400) << b;
  EXPECT_TRUE(query(c.db(), "SELECT * FROM alerts").empty());
  EXPECT_TRUE(query(c.db(), "SELECT * FROM uploads").empty());
}

TEST(CentralIngest, CountOnlyStoresNothing) {
  runningCentral c({"--token", "nydo_demo", "--count-only"});
  issuedKey k = enrollAs(c, "win-count");
  for (int i = 0; i < 3; ++i) {
    httpReply r = c.postSigned(k.key, "/api/ingest", R"({"lines":["a","b"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("accepted":2)"), std::string::npos);
  }
  EXPECT_TRUE(query(c.db(), "SELECT * FROM alerts").empty());
  EXPECT_EQ(c.stop(), 0);
  std::string log = readText(c.log());
  EXPECT_NE(log.find("lines=2 total=6"), std::string::npos) << log;
  EXPECT_NE(log.find("3 ingest request(s), 6 line(s)"), std::string::npos) << log;
}

TEST(CentralHttp, UnknownPathsAndMethods) {
  runningCentral c({"--token", "nydo_demo"});
  EXPECT_EQ(c.post("/api/nothing", "{}").status, 404);
  EXPECT_EQ(rawPost("127.0.0.1", c.port(), "/api/ingest", "", {}, "GET").status, 405);
  EXPECT_EQ(rawPost("127.0.0.1", c.port(), "/health", "", {}, "GET").status, 200);
  // Each request gets its log line, control bytes and all kept on one line.
  std::string log = readText(c.log());
  EXPECT_NE(log.find("POST /api/nothing 404"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api/ingest 405"), std::string::npos) << log;
}

}  // namespace
}  // namespace de::testing
