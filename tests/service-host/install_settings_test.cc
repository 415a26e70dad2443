// The installer's settings step: the agent's configuration and the service's
// choice written into the state folder, kept as they are by an upgrade
// without properties, and refused with a clear reason that never shows the
// token.

#include "agent/service-host/install_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/service-host/host_settings.h"
#include "service-host/temp_folder.h"

namespace de::service {
namespace {

using testing::slurp;
using testing::spill;
using testing::tempFolder;

constexpr const char* kToken = "nydo_SECRET_token_0123456789";

std::string data(const std::string& state, const std::string& rest) {
  // The installer's action data: every property present, empty when not given.
  return "state=" + state + "\n" + rest;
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
  EXPECT_FALSE(applyInstallSettings("server=https://a\n", note).ok());  // no state folder
}

}  // namespace
}  // namespace de::service
