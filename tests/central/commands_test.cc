// The command queue: commands dropped into the watched folder or posted by
// the local admin go out once to the agent they name, and reports are kept.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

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
  runningCentral c{{"--token", "nydo_demo", "--queue-dir", queue.path, "--console", "127.0.0.1:0",
                    "--console-token", kTestAdminToken}};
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

TEST_F(CentralCommands, WhatIsNotARegularFileIsSkippedWithoutWaiting) {
  tempDir elsewhere;
  ASSERT_EQ(mkfifo((elsewhere / "pipe").c_str(), 0600), 0);
  struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* logged;  // the name as the log line shows it
  } cases[] = {
      {"fifo.json", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "fifo.json"},
      {"a\x1b[2J\nforged.json", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "a\\x1b[2J\\x0aforged.json"},
      {"folder.json", [](const std::string& p) { std::filesystem::create_directory(p); },
       "folder.json"},
      {"zero.json", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "zero.json"},
      {"linked-fifo.json",
       [&](const std::string& p) { std::filesystem::create_symlink(elsewhere / "pipe", p); },
       "linked-fifo.json"},
  };
  for (auto& tc : cases) tc.make(queue / tc.name);
  dropFile(queue.path, "z-good.json", R"([{"agent_id":"win-a","action":"isolate_host"}])");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(queue / "z-good.json.done"); }))
      << readText(c.log());
  ASSERT_EQ(poll(c, a).size(), 1u);
  // Several scans later, each is still there, untouched, and named once in
  // the log, its control bytes escaped.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::string log = readText(c.log());
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(queue / tc.name)));
    EXPECT_FALSE(std::filesystem::exists(queue / (std::string(tc.name) + ".done")));
    EXPECT_FALSE(std::filesystem::exists(queue / (std::string(tc.name) + ".bad")));
    std::string line = "queue file " + std::string(tc.logged) + " skipped: not a regular file";
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged at every scan:\n" << log;
  }
  EXPECT_EQ(log.find("\x1b"), std::string::npos);

  // The same name as a regular file later is read after all.
  std::filesystem::remove(queue / "fifo.json");
  dropFile(queue.path, "fifo.json", R"([{"agent_id":"win-a","action":"unisolate_host"}])");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(queue / "fifo.json.done"); }));
  std::vector<cmd> later = poll(c, a);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].action, "unisolate_host");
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
      c.admin(R"([{"agent_id":"win-b","action":"unisolate_host"},)"
              R"({"agent_id":"win-b","action":"quarantine_file","params":{"path":"C:\\x.exe"}}])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("queued":[)"), std::string::npos);
  std::vector<cmd> got = poll(c, b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].action, "unisolate_host");
  EXPECT_EQ(got[1].params, "{path=C:\\x.exe}");
  EXPECT_EQ(c.admin(R"([{"action":"x"}])").status, 400);
  auto origin = query(c.db(), "SELECT DISTINCT origin FROM commands");
  ASSERT_EQ(origin.size(), 1u);
  EXPECT_EQ(origin[0][0], "admin");
}

// Anyone with the installation token may enroll under any agent id. A second
// enrollment under an id whose first one still has a live key gets none of
// that agent's commands, cannot report on them and does not speak for the
// machine, whatever it tries; the first enrollment keeps getting them.
TEST_F(CentralCommands, SecondEnrollmentUnderALiveAgentIDTakesNothingOfIt) {
  std::string health = R"({"agent":{"interval":5,"rss_bytes":0,"started":1},"clock":2,)"
                       R"("sources":[{"behind_bytes":0,"files":1,"path":"x","vendor":"v"}]})";
  httpReply q = c.admin(R"({"agent_id":"win-a","action":"isolate_host"})");
  ASSERT_EQ(q.status, 200) << q.body;
  std::string isolate = q.body.substr(q.body.find('[') + 1);
  isolate = isolate.substr(0, isolate.find(']'));

  httpReply r = c.bearer("/api/agent/enroll", enrollBody("win-a", "ATTACKER-PC"), "nydo_demo");
  ASSERT_EQ(r.status, 200) << r.body;
  issuedKey attacker = readKey(r.body);
  ASSERT_EQ(attacker.agentID, "win-a");

  struct {
    const char* name;
    std::function<void()> act;
  } hostile[] = {
      {"poll for the victim's commands", [&] { EXPECT_TRUE(poll(c, attacker).empty()); }},
      {"report the victim's command done",
       [&] {
         std::string body = R"({"agent_id":"win-a","results":[{"id":)" + isolate +
                            R"(,"ok":true,"result":"forged"}]})";
         EXPECT_EQ(c.postSigned(attacker.key, "/api/agent/commands/report", body).status, 200);
         auto rows = query(c.db(), "SELECT delivered FROM reports WHERE result = 'forged'");
         ASSERT_EQ(rows.size(), 1u);
         EXPECT_EQ(rows[0][0], "0");
       }},
      {"upload as the victim's machine",
       [&] {
         std::string body =
             R"({"health":)" + health + R"(,"host":"ATTACKER-PC","lines":["x"],"vendor":"v"})";
         EXPECT_EQ(c.postSigned(attacker.key, "/api/ingest", body).status, 200);
         EXPECT_EQ(query(c.db(), "SELECT host FROM agents WHERE agent_id = 'win-a'")[0][0],
                   "host-1");
         EXPECT_TRUE(query(c.db(), "SELECT * FROM source_health").empty());
       }},
      {"rotate, then poll with the new key",
       [&] {
         httpReply rot = c.postSigned(attacker.key, "/api/agent/rotate", "{}");
         ASSERT_EQ(rot.status, 200) << rot.body;
         attacker = readKey(rot.body);
         EXPECT_TRUE(poll(c, attacker).empty());
       }},
      {"poll after a command approved for the agent since",
       [&] {
         ASSERT_EQ(c.admin(R"([{"agent_id":"win-a","action":"kill_process","params":{"pid":7}},)"
                           R"({"agent_id":"*","action":"unisolate_host"}])")
                       .status,
                   200);
         EXPECT_TRUE(poll(c, attacker).empty());
       }},
      {"enroll once more under the id",
       [&] {
         issuedKey third = enrollAs(c, "win-a");
         EXPECT_TRUE(poll(c, third).empty());
       }},
  };
  for (auto& h : hostile) {
    SCOPED_TRACE(h.name);
    h.act();
    EXPECT_EQ(c.post("/health", "").status, 200);
  }

  // The machine that enrolled first still gets every command meant for it,
  // and its own report is the one that counts.
  std::vector<cmd> got = poll(c, a);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::to_string(got[0].id), isolate);
  EXPECT_EQ(got[0].action, "isolate_host");
  EXPECT_EQ(got[1].action, "kill_process");
  EXPECT_EQ(got[2].action, "unisolate_host");
  std::string report =
      R"({"agent_id":"win-a","results":[{"id":)" + isolate + R"(,"ok":true,"result":"isolated"}]})";
  ASSERT_EQ(c.postSigned(a.key, "/api/agent/commands/report", report).status, 200);
  EXPECT_EQ(query(c.db(), "SELECT delivered FROM reports WHERE result = 'isolated'")[0][0], "1");
  EXPECT_EQ(poll(c, b).size(), 1u);  // the command for every agent
  EXPECT_EQ(query(c.db(), "SELECT host FROM agents WHERE agent_id = 'win-a'")[0][0], "host-1");
}

TEST(CentralAdmin, Ipv6LoopbackCountsAsLocal) {
  runningCentral c(
      {"--token", "nydo_demo", "--console", "127.0.0.1:0", "--console-token", kTestAdminToken},
      "[::1]:0");
  httpReply r = c.admin(R"({"agent_id":"*","action":"isolate_host"})");
  EXPECT_EQ(r.status, 200) << r.body << readText(c.log());
}

}  // namespace
}  // namespace de::testing
