// The command round against a real HTTP server on 127.0.0.1.
#include "agent/actions/commands.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace de::actions
