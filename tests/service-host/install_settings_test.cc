// The installer's settings step: the agent's configuration and the service's
// choice written into the state folder, kept as they are by an upgrade
// without properties, and refused with a clear reason that never shows the
// token.

#include "agent/service-host/install_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/service-host/host_settings.h"
#include "service-host/install_data.h"
#include "service-host/temp_folder.h"

namespace de::service {
namespace {

using testing::slurp;
using testing::spill;
using testing::tempFolder;

constexpr const char* kToken = "nydo_SECRET_token_0123456789";

std::string data(const std::string& state, const std::string& rest) {
  return testing::installData(state, rest);
}

TEST(InstallSettings, AnAgentInstallWritesBothFiles) {
  tempFolder dir;
  std::string state = dir / "DiviDAZ";
  std::string note;
  error e = applyInstallSettings(
      data(state, "server=https://edr.example.com\ntoken=" + std::string(kToken) +
                      "\npath=C:\\alerts\\*.json\nvendor=wazuh\nstart=\nenforce=1\ninsecure=\n"
                      "relay=\nlisten=\n"),
      note);
  ASSERT_TRUE(e.ok()) << e.message;
  std::string stateJson;  // the folder as a JSON string
  for (char c : state) stateJson += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_EQ(slurp(configPath(state)),
            "{\"server\":\"https://edr.example.com\",\"enforce\":true,\"state\":\"" + stateJson +
                "\",\"sources\":[{\"vendor\":\"wazuh\",\"path\":\"C:\\\\alerts\\\\*.json\","
                "\"token\":\"nydo_SECRET_token_0123456789\",\"start\":\"begin\"}]}");
  EXPECT_EQ(slurp(hostSettingsPath(state)), "mode=agent\n");
  EXPECT_FALSE(std::filesystem::exists(configPath(state) + ".tmp"));
  EXPECT_EQ(note.find(kToken), std::string::npos) << note;
  EXPECT_NE(note.find("https://edr.example.com"), std::string::npos) << note;
}

TEST(InstallSettings, DefaultsAndEscapes) {
  agentInstall in;
  in.state = "C:\\ProgramData\\DiviDAZ";
  in.server = "http://127.0.0.1:8080";
  in.token = "t\"k\\n";
  in.path = "C:\\dados\\alertas-ção\\*.json";
  in.insecure = true;
  EXPECT_EQ(agentConfigJson(in),
            "{\"server\":\"http://127.0.0.1:8080\",\"enforce\":false,\"insecure\":true,"
            "\"state\":\"C:\\\\ProgramData\\\\DiviDAZ\",\"sources\":[{\"vendor\":\"rustinel\","
            "\"path\":\"C:\\\\dados\\\\alertas-ção\\\\*.json\",\"token\":\"t\\\"k\\\\n\","
            "\"start\":\"begin\"}]}");
}

TEST(InstallSettings, AnUpgradeWithoutPropertiesKeepsEverything) {
  tempFolder dir;
  std::string state = dir / "DiviDAZ";
  std::string note;
  ASSERT_TRUE(applyInstallSettings(data(state, "server=https://a\ntoken=" + std::string(kToken) +
                                                   "\npath=C:\\x\\*.json\n"),
                                   note)
                  .ok());
  std::string config = slurp(configPath(state));
  // The agent's own files, as a running agent leaves them.
  spill(state + "/keys.json", "{\"0123456789abcdef\":{\"key_id\":\"k1\"}}");
  spill(state + "/state.json", "{}");
  error e = applyInstallSettings(
      data(state,
           "server=\ntoken=\npath=\nvendor=\nstart=\nenforce=\ninsecure=\nrelay=\nlisten=\n"),
      note);
  ASSERT_TRUE(e.ok()) << e.message;
  EXPECT_EQ(slurp(configPath(state)), config);
  EXPECT_EQ(slurp(hostSettingsPath(state)), "mode=agent\n");
  EXPECT_EQ(slurp(state + "/keys.json"), "{\"0123456789abcdef\":{\"key_id\":\"k1\"}}");
  EXPECT_EQ(slurp(state + "/state.json"), "{}");
  EXPECT_NE(note.find("kept"), std::string::npos) << note;
}

TEST(InstallSettings, ARelayInstall) {
  tempFolder dir;
  std::string state = dir / "DiviDAZ";
  std::string note;
  ASSERT_TRUE(applyInstallSettings(
                  data(state, "relay=1\nserver=https://central:8787\nlisten=0.0.0.0:9000\n"), note)
                  .ok());
  hostSettings s;
  ASSERT_TRUE(parseHostSettings(slurp(hostSettingsPath(state)), s).ok());
  EXPECT_TRUE(s.relay);
  EXPECT_EQ(s.server, "https://central:8787");
  EXPECT_EQ(s.listen, "0.0.0.0:9000");
  EXPECT_FALSE(std::filesystem::exists(configPath(state)));
  // An upgrade without properties keeps the relay.
  ASSERT_TRUE(applyInstallSettings(data(state, "relay=\nserver=\n"), note).ok());
  ASSERT_TRUE(parseHostSettings(slurp(hostSettingsPath(state)), s).ok());
  EXPECT_TRUE(s.relay);
}

TEST(InstallSettings, RefusesWhatCannotRun) {
  const struct {
    std::string rest;
    const char* says;
  } cases[] = {
      {"", "nothing to configure: give SERVER, TOKEN and ALERTPATH"},
      {"server=https://a\ntoken=" + std::string(kToken) + "\n", "missing: ALERTPATH"},
      {"token=" + std::string(kToken) + "\n", "missing: SERVER, ALERTPATH"},
      {"server=edr.example.com\ntoken=" + std::string(kToken) + "\npath=x\n",
       "SERVER must be an http:// or https:// URL"},
      {"server=https://a\ntoken=" + std::string(kToken) + "\npath=x\nenforce=sim\n",
       "ENFORCE must be 1 or 0"},
      {"relay=1\n", "a relay needs SERVER"},
  };
  for (const auto& c : cases) {
    tempFolder dir;
    std::string state = dir / "DiviDAZ";
    std::string note;
    error e = applyInstallSettings(data(state, c.rest), note);
    EXPECT_FALSE(e.ok()) << c.rest;
    EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(kToken), std::string::npos) << e.message;
    EXPECT_FALSE(std::filesystem::exists(configPath(state))) << c.rest;
  }
  std::string note;
  error e = applyInstallSettings(data("", "server=https://a"), note);
  EXPECT_NE(e.message.find("no state folder"), std::string::npos) << e.message;
}

// A value with a line feed in it makes a line of its own; whatever it says,
// the data is refused, names the property it came from, never shows the
// token, and nothing is written.
TEST(InstallData, ALineBreakInAValueIsRefused) {
  const std::string state = "C:\\ProgramData\\DiviDAZ";
  const std::string good = data(state, "server=https://a\ntoken=" + std::string(kToken) +
                                           "\npath=C:\\x\\*.json\nvendor=wazuh\nlisten=:8787");
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string d = good;
    size_t at = d.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return d.replace(at, from.size(), to);
  };
  const struct {
    const char* name;
    std::string data;
    const char* says;
  } cases[] = {
      {"a name given again", replace("vendor=wazuh", "vendor=wazuh\nenforce=1"),
       "VENDOR holds a line break"},
      {"the state folder given again",
       replace("listen=:8787", "listen=:1\nenforce=1\nstate=C:\\elsewhere"),
       "LISTEN holds a line break"},
      {"a line that is no name", replace("vendor=wazuh", "vendor=wazuh\nqualquer coisa"),
       "VENDOR holds a line break"},
      {"an unknown name", replace("path=C:\\x\\*.json", "path=C:\\x\\*.json\nextra=1"),
       "ALERTPATH holds a line break"},
      {"a line feed inside the token", replace(kToken, std::string(kToken) + "\nparte"),
       "TOKEN holds a line break"},
      {"an empty line at the end", good + "\n", "LISTEN holds a line break"},
      {"a carriage return", replace("vendor=wazuh", "vendor=wazuh\r"),
       "VENDOR holds a control character"},
      {"a tab in the server", replace("server=https://a", "server=https://a\tb"),
       "SERVER holds a control character"},
      {"a name out of its place", replace("\nstart=", ""), "VENDOR holds a line break"},
      {"the last name left out", replace("\nlisten=:8787", ""), "lacks listen"},
      {"nothing at all", "", "does not start with state"},
      {"a first line that is no name", "x\n" + good, "does not start with state"},
      {"a line before the state folder", "server=https://b\n" + good, "does not start with state"},
  };
  for (const auto& c : cases) {
    installProperties props;
    error e = parseInstallData(c.data, props);
    EXPECT_FALSE(e.ok()) << c.name;
    EXPECT_NE(e.message.find(c.says), std::string::npos) << c.name << ": " << e.message;
    EXPECT_EQ(e.message.find(kToken), std::string::npos) << c.name << ": " << e.message;

    tempFolder dir;
    std::string folder = dir / "DiviDAZ";
    std::string withFolder = c.data;
    if (size_t at = withFolder.find(state); at != std::string::npos) {
      withFolder.replace(at, state.size(), folder);
    }
    std::string note;
    EXPECT_FALSE(applyInstallSettings(withFolder, note).ok()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder)) << c.name << ": something was written";
  }
  installProperties props;
  ASSERT_TRUE(parseInstallData(good, props).ok());
  EXPECT_EQ(props.state, state);
  EXPECT_EQ(props.token, kToken);
  EXPECT_EQ(props.path, "C:\\x\\*.json");
  EXPECT_EQ(props.vendor, "wazuh");
  EXPECT_EQ(props.enforce, "");
  EXPECT_EQ(props.listen, ":8787");
}

TEST(InstallData, EachPropertyIsChecked) {
  const struct {
    std::string given;
    const char* says;   // nullptr: accepted
    const char* start;  // what the agent's file gets
  } cases[] = {
      {"start=end", nullptr, "end"},
      {"start=END", nullptr, "end"},
      {"start=Begin", nullptr, "begin"},
      {"start=", nullptr, "begin"},
      {"start=fim", "START must be begin or end, not \"fim\"", nullptr},
      {"start=ends", "START must be begin or end", nullptr},
      {"enforce=1", nullptr, "begin"},
      {"enforce=0", nullptr, "begin"},
      {"enforce=true", "ENFORCE must be 1 or 0, not \"true\"", nullptr},
      {"insecure=2", "INSECURE must be 1 or 0", nullptr},
      {"relay=yes", "RELAY must be 1 or 0", nullptr},
      {"listen=:8787", nullptr, "begin"},
      {"listen=0.0.0.0:9000", nullptr, "begin"},
      {"listen=relay.local:443", nullptr, "begin"},
      {"listen=[::1]:8787", nullptr, "begin"},
      {"listen=8787", "LISTEN must be host:port", nullptr},
      {"listen=:0", "LISTEN must be host:port", nullptr},
      {"listen=:65536", "LISTEN must be host:port", nullptr},
      {"listen=:http", "LISTEN must be host:port", nullptr},
      {"listen=a b:80", "LISTEN must be host:port", nullptr},
      {"listen=[::1:80", "LISTEN must be host:port", nullptr},
      {"server=ftp://a", "SERVER must be an http:// or https:// URL", nullptr},
  };
  for (const auto& c : cases) {
    installProperties props;
    ASSERT_TRUE(parseInstallData(
                    data("C:\\state",
                         "server=https://a\ntoken=" + std::string(kToken) + "\npath=x\n" + c.given),
                    props)
                    .ok())
        << c.given;
    installChoice choice;
    error e = checkInstall(props, choice);
    if (!c.says) {
      EXPECT_TRUE(e.ok()) << c.given << ": " << e.message;
      EXPECT_EQ(choice.agent.start, c.start) << c.given;
    } else {
      EXPECT_FALSE(e.ok()) << c.given;
      EXPECT_NE(e.message.find(c.says), std::string::npos) << c.given << ": " << e.message;
    }
  }
}

TEST(InstallData, TheAgentReadsTheStartItWasGiven) {
  tempFolder dir;
  std::string state = dir / "DiviDAZ";
  std::string note;
  ASSERT_TRUE(applyInstallSettings(
                  data(state, "server=https://a\ntoken=t\npath=x\nstart=END\nvendor=a<b>&c"), note)
                  .ok());
  std::string config = slurp(configPath(state));
  EXPECT_NE(config.find("\"start\":\"end\""), std::string::npos) << config;
  // Written by the same JSON writer as the agent's own files.
  EXPECT_NE(config.find("\"vendor\":\"a\\u003cb\\u003e\\u0026c\""), std::string::npos) << config;
}

}  // namespace
}  // namespace de::service
