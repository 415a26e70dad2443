// The command round against a real HTTP server on 127.0.0.1.
#include "agent/actions/commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/http/client.h"
#include "protocol/test_servers.h"
#include "support/temp_dir.h"

namespace de::actions {
namespace {

using testing::reply;
using testing::request;
using testing::server;

struct roundFixture {
  testing::tempDir dir;
  protocol::centralLink link;
  protocol::keyStore keys;
  actionSettings settings;
  explicit roundFixture(const server& srv, bool enforce = false) {
    link.server = srv.url();
    link.ident.AgentID = "win-1a2b3c4d";
    link.client = http::newClient(false);
    settings.stateDir = dir.path;
    settings.enforce = enforce;
  }
  void addKey(const std::string& tokenId, const std::string& keyId) {
    keys.keys[tokenId] =
        std::make_shared<protocol::key>(protocol::key{keyId, "secret-" + keyId, 0, ""});
  }
  // Runs one round and returns what it logged.
  std::string round() {
    ::testing::internal::CaptureStdout();
    respond(link, keys, settings);
    return ::testing::internal::GetCapturedStdout();
  }
};

std::vector<request> onPath(const server& srv, const std::string& path) {
  std::vector<request> out;
  for (auto& r : srv.requests())
    if (r.target == path) out.push_back(r);
  return out;
}

TEST(CommandRound, PollsEachKeyOnceRunsInOrderAndReports) {
  server srv([](const request& r) {
    if (r.target == "/api/agent/commands")
      return reply{
          200,
          R"({"commands":[{"id":7,"action":"kill_process","params":{"pid":4321,"process":"x.exe"}},)"
          R"({"ID":8,"Action":"Remediate","params":{"command":"whoami"}},)"
          R"({"action":"isolate_host"},"junk"]})"};
    return reply{200, "{}"};
  });
  roundFixture f(srv);
  f.addKey("aaaaaaaaaaaaaaaa", "k1");
  f.addKey("bbbbbbbbbbbbbbbb", "k1");  // same key under a second token id
  f.keys.keys["cccccccccccccccc"] = nullptr;
  std::string log = f.round();

  auto polls = onPath(srv, "/api/agent/commands");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].body, R"({"agent_id":"win-1a2b3c4d"})");
  EXPECT_EQ(polls[0].header("X-Nydo-Key"), "k1");
  EXPECT_EQ(polls[0].header("Authorization"), "");

  auto reports = onPath(srv, "/api/agent/commands/report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].header("X-Nydo-Key"), "k1");
  EXPECT_EQ(
      reports[0].body,
      R"({"agent_id":"win-1a2b3c4d","results":[)"
      R"({"id":7,"ok":true,"result":"SIMULAÇÃO (sem --enforce): taskkill /PID 4321 /F /T"},)"
      R"({"id":8,"ok":false,"result":"ação desconhecida: Remediate"},)"
      R"({"id":0,"ok":true,"result":"SIMULAÇÃO (sem --enforce): netsh advfirewall set allprofiles firewallpolicy blockinbound,blockoutbound"},)"
      R"({"id":0,"ok":false,"result":"ação desconhecida: "}]})");

  EXPECT_NE(log.find(" [i] 4 ação(ões) aprovada(s)\n"), std::string::npos) << log;
  EXPECT_NE(
      log.find(
          " "
          "    #7 kill_process -> true: SIMULAÇÃO (sem --enforce): taskkill /PID 4321 /F /T\n"),
      std::string::npos)
      << log;
  EXPECT_LT(log.find("#7 "), log.find("#8 Remediate -> false"));
  EXPECT_EQ(f.keys.keys.size(), 3u);
}

TEST(CommandRound, NoCommandsMeansNoReportAndNoLog) {
  struct {
    int status;
    std::string body;
  } cases[] = {
      {200, R"({"commands":[]})"},
      {200, "{}"},
      {200, R"({"commands":null})"},
      {200, R"({"commands":{}})"},
      {204, ""},
      {401, R"({"error":"bad key"})"},
      {500, R"({"commands":[{"id":1,"action":"isolate_host"}]})"},
      {200, R"({"commands":[{"id":1,"action":"isolate_host"})"},  // cut short
      {200, "[1,2]"},
  };
  for (auto& c : cases) {
    server srv([&](const request&) { return reply{c.status, c.body}; });
    roundFixture f(srv);
    f.addKey("aaaaaaaaaaaaaaaa", "k1");
    f.addKey("bbbbbbbbbbbbbbbb", "k2");
    EXPECT_EQ(f.round(), "") << c.status << " " << c.body;
    EXPECT_EQ(onPath(srv, "/api/agent/commands").size(), 2u);
    EXPECT_TRUE(onPath(srv, "/api/agent/commands/report").empty()) << c.body;
    EXPECT_EQ(f.keys.keys.size(), 2u);
  }
}

TEST(CommandRound, EmptyKeyStoreSendsNothing) {
  server srv([](const request&) { return reply{200, "{}"}; });
  roundFixture f(srv);
  f.keys.keys["cccccccccccccccc"] = nullptr;
  EXPECT_EQ(f.round(), "");
  EXPECT_TRUE(srv.requests().empty());
}

TEST(CommandRound, CutCharacterIsReplacedInTheReportButNotInTheLog) {
  // 299 bytes and a two-byte character: the 300-byte cut splits it.
  server srv([](const request& r) {
    if (r.target == "/api/agent/commands")
      return reply{200, R"({"commands":[{"id":3,"action":"remediate","params":)"
                        R"({"shell":"sh","command":"printf '%0299d\\303\\251\\n' 0; echo"}}]})"};
    return reply{200, ""};
  });
  roundFixture f(srv, /*enforce=*/true);
  f.addKey("aaaaaaaaaaaaaaaa", "k1");
  std::string log = f.round();
  std::string zeros(299, '0');
  EXPECT_NE(log.find("#3 remediate -> true: ok \xe2\x80\x94 " + zeros + "\xc3\n"),
            std::string::npos)
      << log;
  auto reports = onPath(srv, "/api/agent/commands/report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("\"result\":\"ok \xe2\x80\x94 " + zeros + "\\ufffd\"}"),
            std::string::npos)
      << reports[0].body;
}

// Text from the server (action names) and from the host (a command's
// output) can forge log lines or drive an operator's terminal: the log line
// escapes control bytes, the report carries the text as it is.
TEST(CommandRound, OutsideTextIsEscapedInTheLogOnly) {
  struct {
    const char* name;
    std::string command;   // a JSON object
    std::string logged;    // what follows "#<id> " in the log line
    std::string reported;  // the JSON text of the result
  } cases[] = {
      {"a line feed forging a line", R"({"action":"x\n2026-12-17 00:00:00 [+] forjada"})",
       "x\\x0a2026-12-17 00:00:00 [+] forjada -> false: "
       "ação desconhecida: x\\x0a2026-12-17 00:00:00 [+] forjada",
       R"("ação desconhecida: x\n2026-12-17 00:00:00 [+] forjada")"},
      {"a terminal escape and a bell", R"({"action":"\u001b[2J\u0007\r"})",
       "\\x1b[2J\\x07\\x0d -> false: ação desconhecida: \\x1b[2J\\x07\\x0d",
       R"("ação desconhecida: \u001b[2J\u0007\r")"},
      {"a C1 control", R"({"action":"a\u009bb"})",
       "a\\u009bb -> false: ação desconhecida: a\\u009bb",
       "\"ação desconhecida: a\xc2\x9b"
       "b\""},
      {"Portuguese stays as it is", R"({"action":"isolar_máquina · já"})",
       "isolar_máquina · já -> false: ação desconhecida: isolar_máquina · já",
       R"("ação desconhecida: isolar_máquina · já")"},
      {"a command's output",
       R"({"action":"remediate","params":{"shell":"sh",)"
       R"("command":"printf 'linha 1\\nlinha 2\\033[31m\\tfim'"}})",
       "remediate -> true: ok — linha 1\\x0alinha 2\\x1b[31m\\x09fim",
       R"("ok — linha 1\nlinha 2\u001b[31m\tfim")"},
  };
  std::string list;
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string cmd = cases[i].command;
    list += (i ? "," : "") + ("{\"id\":" + std::to_string(i + 1) + "," + cmd.substr(1));
  }
  server srv([&](const request& r) {
    if (r.target == "/api/agent/commands") return reply{200, "{\"commands\":[" + list + "]}"};
    return reply{200, ""};
  });
  roundFixture f(srv, /*enforce=*/true);
  f.addKey("aaaaaaaaaaaaaaaa", "k1");
  std::string log = f.round();

  // One count line and one line per command: nothing more was made a line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), std::ptrdiff_t(std::size(cases) + 1)) << log;
  auto reports = onPath(srv, "/api/agent/commands/report");
  ASSERT_EQ(reports.size(), 1u);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = std::to_string(i + 1);
    EXPECT_NE(log.find("    #" + id + " " + cases[i].logged + "\n"), std::string::npos) << log;
    EXPECT_NE(reports[0].body.find("\"id\":" + id +
                                   ",\"ok\":" + (i + 1 == std::size(cases) ? "true" : "false") +
                                   ",\"result\":" + cases[i].reported + "}"),
              std::string::npos)
        << reports[0].body;
  }
}

}  // namespace
}  // namespace de::actions
