// service.conf: what the service host starts, and its mistakes named by line.

#include "agent/service-host/host_settings.h"

#include <gtest/gtest.h>

#include "agent/platform/platform.h"

namespace de::service {
namespace {

TEST(HostSettings, ReadsTheChoices) {
  hostSettings s;
  ASSERT_TRUE(parseHostSettings("", s).ok());
  EXPECT_FALSE(s.relay);

  ASSERT_TRUE(
      parseHostSettings(
          "# written by the installer\r\nmode=relay\r\n"
          " server = https://central.example:8787 \r\n\r\nlisten=127.0.0.1:9000\r\ninsecure=1\r\n",
          s)
          .ok());
  EXPECT_TRUE(s.relay);
  EXPECT_EQ(s.server, "https://central.example:8787");
  EXPECT_EQ(s.listen, "127.0.0.1:9000");
  EXPECT_TRUE(s.insecure);

  ASSERT_TRUE(parseHostSettings("mode=relay\nserver=http://c\n", s).ok());
  EXPECT_EQ(s.listen, ":8787");
  EXPECT_FALSE(s.insecure);
}

TEST(HostSettings, NamesTheBadLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"mode=agent\nmode=service\n", "service.conf line 2: mode is agent or relay"},
      {"mode=agent\nservers=x\n", "service.conf line 2: unknown name"},
      {"just words\n", "service.conf line 1: expected name=value"},
      {"mode=relay\nserver=http://c\ninsecure=yes\n", "service.conf line 3: insecure is 0 or 1"},
      {"mode=relay\nlisten=:1\n", "service.conf: the relay needs a server"},
  };
  for (const auto& c : cases) {
    hostSettings s;
    error e = parseHostSettings(c.text, s);
    EXPECT_FALSE(e.ok()) << c.text;
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(HostSettings, WrittenAndReadBack) {
  hostSettings relay;
  relay.relay = true;
  relay.server = "https://central:8787";
  relay.listen = "0.0.0.0:8788";
  relay.insecure = true;
  for (const hostSettings& in : {hostSettings{}, relay}) {
    hostSettings out;
    ASSERT_TRUE(parseHostSettings(formatHostSettings(in), out).ok());
    EXPECT_EQ(out.relay, in.relay);
    EXPECT_EQ(out.server, in.server);
    EXPECT_EQ(out.listen, in.listen);
    EXPECT_EQ(out.insecure, in.insecure);
  }
}

TEST(HostSettings, TheAgentsCommandLine) {
  std::string state = platform::pathJoin("base", "DiviDAZ");
  EXPECT_EQ(agentArguments(hostSettings{}, state),
            (std::vector<std::string>{"--config", platform::pathJoin(state, "agent.json")}));
  hostSettings relay;
  relay.relay = true;
  relay.server = "https://central:8787";
  EXPECT_EQ(agentArguments(relay, state),
            (std::vector<std::string>{"--relay", "--listen", ":8787", "--server",
                                      "https://central:8787"}));
  relay.insecure = true;
  EXPECT_EQ(agentArguments(relay, state).back(), "--insecure");
  EXPECT_EQ(logPath(state), platform::pathJoin(platform::pathJoin(state, "logs"), "agent.log"));
}

}  // namespace
}  // namespace de::service
