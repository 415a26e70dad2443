#include "agent/runtime/agent.h"

#include <gtest/gtest.h>

#include "agent/http/client.h"
#include "agent/json/value.h"
#include "agent/machine/identity.h"
#include "protocol/fake_central.h"
#include "support/temp_dir.h"

namespace de::runtime {
namespace {

using testing::fakeCentral;
using testing::source;

const std::string kToken = "nydo_install_token_0123456789abcdef";

// An agent record with the parts an upload needs, talking to the server.
agent agentFor(const std::string& server, const std::string& stateDir) {
  agent a;
  a.cfg.Server = server;
  a.cfg.Interval = 5;
  a.started = 1700000000;
  a.link.server = server;
  a.link.host = "HOST-01";
  a.link.ident.AgentID = "win-0a1b2c3d";
  a.link.client = http::newClient(false);
  a.keys.path = protocol::keysPath(stateDir);
  return a;
}

bool hasHealth(const std::string& body) {
  json::document doc;
  return doc.parse(body) && doc.root().find("health").isObject();
}

TEST(Deliver, HealthRidesOnTheFirstAttemptOfTheMinuteEvenWhenItFails) {
  fakeCentral c;
  testing::tempDir dir;
  c.once("/api/ingest", 500, "busy");
  c.on("/api/ingest", 200, "{}");
  agent a = agentFor(c.url(), dir.path);
  a.keys.keys[machine::tid(kToken)] =
      std::make_shared<protocol::key>(protocol::key{"K1", "secret-K1", 1800000000, "win-0a1b2c3d"});
  sourceCfg s = source(kToken);
  sourceCfg other = source(kToken, "/other/*.log");

  EXPECT_FALSE(deliver(a, s, {"x"}).ok());
  EXPECT_TRUE(deliver(a, s, {"x"}).ok());
  EXPECT_TRUE(deliver(a, s, {}).ok());
  EXPECT_TRUE(deliver(a, other, {}).ok());  // a source of its own: its own slot
  auto ups = c.requests("/api/ingest");
  ASSERT_EQ(ups.size(), 4u);
  EXPECT_TRUE(hasHealth(ups[0].body));
  EXPECT_FALSE(hasHealth(ups[1].body));
  EXPECT_FALSE(hasHealth(ups[2].body));
  EXPECT_TRUE(hasHealth(ups[3].body));
  // In byte order: after "distro", before "host".
  size_t h = ups[0].body.find(R"(,"health":{"agent":)");
  ASSERT_NE(h, std::string::npos);
  EXPECT_GT(h, ups[0].body.find(R"("distro":)"));
  EXPECT_LT(h, ups[0].body.find(R"("host":)"));

  // A heartbeat carries it too once the minute has passed.
  a.health.hsent[sourceKey(s)] -= 60;
  EXPECT_TRUE(deliver(a, s, {}).ok());
  auto last = c.requests("/api/ingest").back();
  EXPECT_TRUE(hasHealth(last.body));
  EXPECT_NE(last.body.find(R"("lines":null)"), std::string::npos);
}

}  // namespace
}  // namespace de::runtime
