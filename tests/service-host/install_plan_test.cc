// An installation over what the state folder already holds: each given
// setting reaches the kept agent.json or service.conf, the rest stays as it
// was, and what cannot be applied is refused with nothing written. Run
// through the real step on real files.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "agent/service-host/host_settings.h"
#include "agent/service-host/install_settings.h"
#include "service-host/install_data.h"
#include "service-host/temp_folder.h"

namespace de::service {
namespace {

using testing::slurp;
using testing::spill;
using testing::tempFolder;

// An agent.json as an installation and an administrator's filter leave it.
const std::string kKept = R"({"server":"https://edr.example.com","enforce":false,"interval":2.5,)"
                          R"("state":"C:\\ProgramData\\DiviDAZ","sources":[{"vendor":"rustinel",)"
                          R"("path":"C:\\alerts\\*.json","token":"nydo_OLD_token","start":"begin",)"
                          R"("match":{"field":"rule.level","regex":"^1[0-5]$"}}]})";
const std::string kTwoSources =
    R"({"server":"https://a","sources":[{"path":"a","token":"t1"},{"path":"b","token":"t2"}]})";
const std::string kAgent = "mode=agent\n";
const std::string kRelay = "mode=relay\nserver=https://central:8787\nlisten=:8787\ninsecure=1\n";
// Never in a note or a message.
const char* const kSecrets[] = {"s3cret", "nydo_NEW_secret"};

std::string edit(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(InstallPlan, GivenSettingsReachTheKeptFiles) {
  using text = std::optional<std::string>;
  const struct {
    const char* name;
    text config, host;  // as kept; none: not there
    std::string given;
    text wantConfig, wantHost;  // none: as kept; "{state}" is the folder
    const char* says;           // in the note, or in the refusal
    bool refused = false;
  } cases[] = {
      {"ENFORCE alone",
       kKept,
       kAgent,
       "enforce=1",
       edit(kKept, R"("enforce":false)", R"("enforce":true)"),
       {},
       "with ENFORCE=1 applied"},
      {"INSECURE alone, added",
       kKept,
       kAgent,
       "insecure=1",
       kKept.substr(0, kKept.size() - 1) + R"(,"insecure":true})",
       {},
       "INSECURE=1"},
      {"START alone, in the agent's spelling",
       kKept,
       kAgent,
       "start=END",
       edit(kKept, R"("start":"begin")", R"("start":"end")"),
       {},
       "START=END"},
      {"VENDOR alone",
       kKept,
       kAgent,
       "vendor=wazuh",
       edit(kKept, R"("vendor":"rustinel")", R"("vendor":"wazuh")"),
       {},
       "VENDOR=wazuh"},
      {"a new TOKEN, named but not shown",
       kKept,
       kAgent,
       "token=nydo_NEW_secret",
       edit(kKept, "nydo_OLD_token", "nydo_NEW_secret"),
       {},
       "with TOKEN applied"},
      {"SERVER with a password, masked",
       kKept,
       kAgent,
       "server=https://admin:s3cret@edr2.example.com",
       edit(kKept, "https://edr.example.com", "https://admin:s3cret@edr2.example.com"),
       {},
       "SERVER=https://admin:xxxxx@edr2.example.com"},
      {"a name in any case, given twice",
       R"({"Enforce":true,"server":"https://a","ENFORCE":true})",
       kAgent,
       "enforce=0",
       R"({"enforce":false,"server":"https://a"})",
       {},
       "ENFORCE=0"},
      {"a source added to a file without one",
       R"({"server":"https://a","sources":null})",
       {},
       "token=t1\npath=C:\\x\\*.json",
       R"({"server":"https://a","sources":[{"vendor":"rustinel","path":"C:\\x\\*.json",)"
       R"("token":"t1","start":"begin"}]})",
       kAgent,
       "TOKEN, ALERTPATH=C:\\x\\*.json"},
      {"an agent made a relay, to its own server",
       kKept,
       kAgent,
       "relay=1\nlisten=127.0.0.1:9000",
       {},
       "mode=relay\nserver=https://edr.example.com\nlisten=127.0.0.1:9000\ninsecure=0\n",
       "central https://edr.example.com (the server agent.json names)"},
      {"the relay's LISTEN alone",
       kKept,
       kRelay,
       "listen=:9001",
       {},
       edit(kRelay, "listen=:8787", "listen=:9001"),
       "listening on :9001"},
      {"the relay's INSECURE alone",
       kKept,
       kRelay,
       "insecure=0",
       {},
       edit(kRelay, "insecure=1", "insecure=0"),
       "site relay configured"},
      {"the relay's SERVER alone, masked",
       {},
       kRelay,
       "server=https://u:s3cret@c2",
       {},
       edit(kRelay, "https://central:8787", "https://u:s3cret@c2"),
       "central https://u:xxxxx@c2"},
      {"RELAY=0 makes the relay an agent again",
       kKept,
       kRelay,
       "relay=0",
       {},
       kAgent,
       "with RELAY=0 applied"},
      {"nothing given keeps both", kKept, kRelay, "", {}, {}, "is kept"},
      {"a first installation, SERVER masked",
       {},
       {},
       "server=https://admin:s3cret@edr.example.com\ntoken=t\npath=p",
       R"({"server":"https://admin:s3cret@edr.example.com","enforce":false,"state":"{state}",)"
       R"("sources":[{"vendor":"rustinel","path":"p","token":"t","start":"begin"}]})",
       kAgent,
       "server https://admin:xxxxx@edr.example.com"},
      {"a kept file the agent cannot read, written anew",
       R"({"server":)",
       kAgent,
       "server=https://b\ntoken=t\npath=p",
       R"({"server":"https://b","enforce":false,"state":"{state}",)"
       R"("sources":[{"vendor":"rustinel","path":"p","token":"t","start":"begin"}]})",
       {},
       "agent configured"},

      {"a first installation with ENFORCE alone",
       {},
       {},
       "enforce=1",
       {},
       {},
       "an agent needs SERVER, TOKEN and ALERTPATH together; missing: SERVER, TOKEN, ALERTPATH",
       true},
      {"a first installation without ALERTPATH",
       {},
       {},
       "server=https://a\ntoken=t",
       {},
       {},
       "missing: ALERTPATH",
       true},
      {"LISTEN given to an agent",
       kKept,
       kAgent,
       "listen=:9000",
       {},
       {},
       "LISTEN is a site relay's address",
       true},
      {"an agent's setting given to a relay",
       kKept,
       kRelay,
       "enforce=1\nstart=end",
       {},
       {},
       "START, ENFORCE are for an agent, not a site relay (this machine runs the site relay; "
       "RELAY=0 makes it an agent)",
       true},
      {"an agent's setting given with RELAY=1",
       kKept,
       kAgent,
       "relay=1\ntoken=nydo_NEW_secret",
       {},
       {},
       "TOKEN is for an agent, not a site relay",
       true},
      {"VENDOR with several sources",
       kTwoSources,
       kAgent,
       "vendor=wazuh",
       {},
       {},
       "has 2 sources: VENDOR name no one of them",
       true},
      {"VENDOR without a source",
       R"({"server":"https://a"})",
       kAgent,
       "vendor=wazuh",
       {},
       {},
       "has no source to set VENDOR on",
       true},
      {"sources that are no list",
       R"({"sources":{"path":"a"}})",
       kAgent,
       "start=end",
       {},
       {},
       "its sources are not a list",
       true},
      {"a kept file the agent cannot read",
       R"({"server":)",
       kAgent,
       "enforce=1",
       {},
       {},
       "is not a JSON object the agent can read",
       true},
      {"a service.conf that cannot be read",
       kKept,
       "mode=sideways\n",
       "enforce=1",
       {},
       {},
       "give RELAY=0 (an agent) or RELAY=1 (a site relay)",
       true},
      {"a relay with no server anywhere",
       R"({"enforce":true})",
       kAgent,
       "relay=1",
       {},
       {},
       "a relay needs SERVER",
       true},
      {"a bad SERVER, its password masked",
       {},
       {},
       "server=ftp://admin:s3cret@x\ntoken=t\npath=p",
       {},
       {},
       "SERVER must be an http:// or https:// URL, not \"ftp://admin:xxxxx@x\"",
       true},
  };
  for (const auto& c : cases) {
    tempFolder dir;
    std::string state = dir / "DiviDAZ";
    std::filesystem::create_directory(state);
    if (c.config) spill(configPath(state), *c.config);
    if (c.host) spill(hostSettingsPath(state), *c.host);
    std::string note;
    bool changed = false;
    error e = applyInstallSettings(testing::installData(state, c.given), note, &changed);
    std::string said = c.refused ? e.message : note;
    if (c.refused) {
      EXPECT_FALSE(e.ok()) << c.name;
    } else {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message;
    }
    EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
    for (const char* secret : kSecrets) {
      EXPECT_EQ(said.find(secret), std::string::npos) << c.name << ": " << said;
    }
    std::string stateJson;
    for (char ch : state) stateJson += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    auto expect = [&](const char* file, const text& kept, const text& want) {
      std::string path = state + "/" + file;
      if (want) {
        std::string w = *want;
        if (size_t at = w.find("{state}"); at != std::string::npos) w.replace(at, 7, stateJson);
        EXPECT_EQ(slurp(path), w) << c.name << ": " << file;
      } else if (kept) {
        EXPECT_EQ(slurp(path), *kept) << c.name << ": " << file << " changed";
      } else {
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name << ": " << file << " written";
      }
      EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << c.name;
    };
    expect("agent.json", c.config, c.refused ? text() : c.wantConfig);
    expect("service.conf", c.host, c.refused ? text() : c.wantHost);
    EXPECT_EQ(changed, !c.refused && (c.wantConfig || c.wantHost)) << c.name;
  }
}

// A rename that fails after the first file was put in place: the kept
// agent.json is as it was, so the service never runs the new agent settings
// with the old mode.
TEST(InstallPlan, AFailedSecondFileLeavesTheFirstAsItWas) {
  tempFolder dir;
  std::string state = dir / "DiviDAZ";
  std::filesystem::create_directories(hostSettingsPath(state) + "/occupied");
  spill(configPath(state), kKept);
  std::string note;
  error e = applyInstallSettings(testing::installData(state, "relay=0\nenforce=1"), note);
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message.find("nothing was changed"), std::string::npos) << e.message;
  EXPECT_EQ(slurp(configPath(state)), kKept);
  EXPECT_FALSE(std::filesystem::exists(configPath(state) + ".tmp"));
}

}  // namespace
}  // namespace de::service
