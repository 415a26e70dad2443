// The admin door queues commands that agents carry out, so it asks for the
// admin token from every peer, loopback included: a relay on the server's
// host, whatever base the server is mounted under, never gets a command
// queued without the token, and the token still opens it directly.
#include <gtest/gtest.h>

#include "central/central_harness.h"
#include "central/relay_process.h"

namespace de::testing {
namespace {

TEST(CentralAdminDoor, NothingIsQueuedWithoutTheToken) {
  const std::string body = R"([{"agent_id":"win-1","action":"remediate","params":{"cmd":"x"}}])";
  struct {
    const char* name;
    headerList headers;
  } tries[] = {
      {"no token", {}},
      {"a wrong token", {{"Authorization", "Bearer nope"}}},
      {"the installation token", {{"Authorization", "Bearer nydo_demo"}}},
      {"the token without its scheme", {{"Authorization", kTestAdminToken}}},
      {"the token, then another",
       {{"Authorization", "Bearer " + kTestAdminToken}, {"Authorization", "Bearer nope"}}},
  };
  for (std::string base : {"", "/agent", "/api/agent"}) {
    SCOPED_TRACE("base '" + base + "'");
    std::vector<std::string> args = {"--token",     "nydo_demo",       "--console",
                                     "127.0.0.1:0", "--console-token", kTestAdminToken};
    if (!base.empty()) args.insert(args.end(), {"--base", base});
    runningCentral c(args);
    runningRelay relay("http://127.0.0.1:" + std::to_string(c.port()) + base);
    for (auto& t : tries) {
      SCOPED_TRACE(t.name);
      httpReply viaRelay =
          rawPost("127.0.0.1", relay.port(), base + "/admin/commands", body, t.headers);
      EXPECT_NE(viaRelay.status, 200) << viaRelay.body;
      httpReply direct = c.post(base + "/admin/commands", body, t.headers);
      // 401, or 429 once this address has sent five wrong tokens.
      EXPECT_TRUE(direct.status == 401 || direct.status == 429) << direct.status << direct.body;
    }
    EXPECT_TRUE(query(c.db(), "SELECT id FROM commands").empty());

    // Once the address may try again (the wrong tokens above shut it out
    // for 2 seconds), the right token opens the door.
    httpReply ok;
    eventually([&] {
      ok = c.post(base + "/admin/commands", body, {{"Authorization", "Bearer " + kTestAdminToken}});
      return ok.status != 429;
    });
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(query(c.db(), "SELECT action FROM commands").size(), 1u);
  }
}

// Without an admin token the door stays shut; the queue folder is the way
// in for a local operator.
TEST(CentralAdminDoor, ShutWithoutAnAdminToken) {
  runningCentral c({"--token", "nydo_demo"});
  httpReply r = c.post("/admin/commands", R"({"agent_id":"*","action":"isolate_host"})",
                       {{"Authorization", "Bearer anything"}});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_TRUE(query(c.db(), "SELECT id FROM commands").empty());
}

}  // namespace
}  // namespace de::testing
