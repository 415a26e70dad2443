// The command queue: commands dropped into the watched folder or posted by
// the local admin go out once to the agent they name, and reports are kept.
#include <gtest/gtest.h>

#include <filesystem>

#include "central/central_harness.h"
#include "central/enroll_helper.h"

namespace de::testing {
namespace {

struct cmd {
  int64_t id;
  std::string action;
  std::string params;
};

// Polls as the agent and reads the commands reply.
std::vector<cmd> poll(const runningCentral& c, const issuedKey& k) {
  httpReply r = c.postSigned(k.key, "/api/agent/commands", R"({"agent_id":")" + k.agentID + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  json::document doc;
  EXPECT_TRUE(doc.parse(r.body)) << r.body;
  std::vector<cmd> out;
  json::value list = doc.root().find("commands");
  EXPECT_TRUE(list.isArray()) << r.body;
  for (size_t i = 0; i < list.size(); ++i) {
    json::value v = list.at(i);
    json::value params = v.find("params");
    std::string p;
    if (params.isObject()) {
      // Enough for the flat params these tests use.
      p = "{";
      for (size_t j = 0; j < params.size(); ++j) {
        if (j) p += ",";
        p += std::string(params.keyAt(j)) + "=" +
             (params.at(j).isString() ? std::string(params.at(j).asString())
                                      : std::to_string(params.at(j).asInt()));
      }
      p += "}";
    }
    out.push_back({v.find("id").asInt(), std::string(v.find("action").asString()), p});
  }
  return out;
}

// Drops a file the way an operator should: written aside, then renamed in.
void dropFile(const std::string& dir, const std::string& name, const std::string& text) {
  writeText(dir + "/." + name + ".tmp", text);
  std::filesystem::rename(dir + "/." + name + ".tmp", dir + "/" + name);
}

class CentralCommands : public ::testing::Test {
 protected:
  tempDir queue;
  runningCentral c{{"--token", "nydo_demo", "--queue-dir", queue.path}};
  issuedKey a = enrollAs(c, "win-a");
  issuedKey b = enrollAs(c, "win-b");
};

TEST_F(CentralCommands, DroppedFileIsHandedOutOncePerAgent) {
  dropFile(queue.path, "approved.json",
           R"([{"agent_id":"win-a","action":"kill_process","params":{"pid":4321}},)"
           R"({"agent_id":"*","action":"isolate_host"},)"
           R"({"agent_id":"win-b","action":"block_hash","params":{"sha256":"ab"}}])");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(queue / "approved.json.done"); }));
  EXPECT_FALSE(std::filesystem::exists(queue / "approved.json"));

  std::vector<cmd> forA = poll(c, a);
  ASSERT_EQ(forA.size(), 2u);
  EXPECT_EQ(forA[0].action, "kill_process");
  EXPECT_EQ(forA[0].params, "{pid=4321}");
  EXPECT_EQ(forA[1].action, "isolate_host");
  EXPECT_EQ(forA[1].params, "{}");
  EXPECT_LT(forA[0].id, forA[1].id);
  EXPECT_TRUE(poll(c, a).empty());

  std::vector<cmd> forB = poll(c, b);
  ASSERT_EQ(forB.size(), 2u);
  EXPECT_EQ(forB[0].action, "isolate_host");
  EXPECT_EQ(forB[0].id, forA[1].id);
  EXPECT_EQ(forB[1].action, "block_hash");
  EXPECT_EQ(forB[1].params, "{sha256=ab}");
  EXPECT_TRUE(poll(c, b).empty());

  auto delivered = query(c.db(), "SELECT agent_id FROM deliveries ORDER BY agent_id");
  EXPECT_EQ(delivered.size(), 4u);
}

TEST_F(CentralCommands, BodyAgentIDCannotCollectAnotherAgentsCommands) {
  dropFile(queue.path, "x.json",
           R"({"agent_id":"win-a","action":"remediate","params":{"command":"x"}})");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(queue / "x.json.done"); }));
  httpReply r = c.postSigned(b.key, "/api/agent/commands", R"({"agent_id":"win-a"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"commands":[]})");
  EXPECT_EQ(poll(c, a).size(), 1u);
}

TEST_F(CentralCommands, BadFileIsSetAsideAndQueuesNothing) {
  dropFile(queue.path, "bad.json",
           R"([{"agent_id":"win-a","action":"kill_process"},{"agent_id":"win-a"}])");
  dropFile(queue.path, "params.json", R"([{"agent_id":"win-a","action":"x","params":[1]}])");
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(queue / "bad.json.bad") &&
           std::filesystem::exists(queue / "params.json.bad");
  }));
  EXPECT_TRUE(query(c.db(), "SELECT * FROM commands").empty());
  EXPECT_TRUE(poll(c, a).empty());
  EXPECT_NE(readText(c.log()).find("queue file bad.json refused"), std::string::npos);
}

TEST_F(CentralCommands, ReportsAreStored) {
  dropFile(queue.path, "r.json",
           R"([{"agent_id":"win-a","action":"kill_process","params":{"pid":1}}])");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(queue / "r.json.done"); }));
  std::vector<cmd> got = poll(c, a);
  ASSERT_EQ(got.size(), 1u);
  std::string id = std::to_string(got[0].id);
  std::string report = R"({"agent_id":"win-a","results":[{"id":)" + id +
                       R"(,"ok":true,"result":"SIMULAÇÃO: taskkill /PID 1 /F /T\nlinha 2"},)"
                       R"({"id":999,"ok":false,"result":"ação desconhecida: x"}]})";
  httpReply r = c.postSigned(a.key, "/api/agent/commands/report", report);
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows =
      query(c.db(), "SELECT command_id, agent_id, ok, result, delivered FROM reports ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{id, "win-a", "1",
                                               "SIMULAÇÃO: taskkill /PID 1 /F /T\nlinha 2", "1"}));
  // A result for a command this agent never got is kept, and marked so.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"999", "win-a", "0", "ação desconhecida: x", "0"}));

  EXPECT_EQ(c.postSigned(a.key, "/api/agent/commands/report", R"({"results":[{"id":"1"}]})").status,
            400);
  EXPECT_EQ(c.post("/api/agent/commands/report", report).status, 401);
  EXPECT_EQ(query(c.db(), "SELECT * FROM reports").size(), 2u);
}

TEST_F(CentralCommands, AdminEndpointQueuesFromLoopback) {
  httpReply r =
      c.post("/admin/commands",
             R"([{"agent_id":"win-b","action":"unisolate_host"},)"
             R"({"agent_id":"win-b","action":"quarantine_file","params":{"path":"C:\\x.exe"}}])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("queued":[)"), std::string::npos);
  std::vector<cmd> got = poll(c, b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].action, "unisolate_host");
  EXPECT_EQ(got[1].params, "{path=C:\\x.exe}");
  EXPECT_EQ(c.post("/admin/commands", R"([{"action":"x"}])").status, 400);
  auto origin = query(c.db(), "SELECT DISTINCT origin FROM commands");
  ASSERT_EQ(origin.size(), 1u);
  EXPECT_EQ(origin[0][0], "admin");
}

TEST(CentralAdmin, Ipv6LoopbackCountsAsLocal) {
  runningCentral c({"--token", "nydo_demo"}, "[::1]:0");
  httpReply r = c.post("/admin/commands", R"({"agent_id":"*","action":"isolate_host"})");
  EXPECT_EQ(r.status, 200) << r.body << readText(c.log());
}

}  // namespace
}  // namespace de::testing
