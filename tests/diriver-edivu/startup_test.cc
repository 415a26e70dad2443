#include "agent/diriver-edivu/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/diriver-edivu/config_complete.h"
#include "agent/diriver-edivu/state_dir.h"

namespace de {
namespace {

const std::string kState = "/default/state";
const std::string kAgentUsageLine =
    "uso: diriver-edivu --config <json>  |  --server <url> --token <nydo_...> --path <glob> "
    "[--vendor rustinel|wazuh] [--enforce]\n";
const std::string kRelayUsageLine =
    "uso (relay): diriver-edivu --relay --listen :8787 --server https://central.example.com:8787 "
    "[--insecure]\n";

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/de-startup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string configFile(const std::string& text) {
    std::string path = dir_ + "/config.json";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static startPlan plan(std::vector<std::string> args) {
    args.insert(args.begin(), "diriver-edivu");
    return planStart(args, kState);
  }

  std::string dir_;
};

TEST_F(Startup, UsageMessagesForMissingRequiredOptions) {
  struct testCase {
    std::vector<std::string> args;
    const std::string& text;
  };
  const testCase cases[] = {
      {{}, kAgentUsageLine},
      {{"-server", "s", "-token", "t"}, kAgentUsageLine},
      {{"-server", "s", "-path", "p"}, kAgentUsageLine},
      {{"-token", "t", "-path", "p"}, kAgentUsageLine},
      {{"-server=", "-token", "t", "-path", "p"}, kAgentUsageLine},
      // An empty --config counts as absent.
      {{"-config=", "-server", "s"}, kAgentUsageLine},
      {{"-relay"}, kRelayUsageLine},
      {{"-relay", "-config", "x.json", "-token", "t", "-path", "p"}, kRelayUsageLine},
  };
  for (const auto& c : cases) {
    startPlan p = plan(c.args);
    EXPECT_EQ(p.mode, startMode::endNow);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.stderrText, c.text);
  }
}

TEST_F(Startup, RelayModeTakesServerListenAndInsecureOnly) {
  startPlan p = plan({"--relay", "--server", "https://c.example:8787///", "--config",
                      dir_ + "/does-not-exist.json", "--enforce"});
  ASSERT_EQ(p.mode, startMode::serveRelay) << p.stderrText;
  EXPECT_EQ(p.central, "https://c.example:8787");
  EXPECT_EQ(p.listen, ":8787");
  EXPECT_FALSE(p.insecure);

  p = plan({"-relay", "-server=http://c", "-listen", "127.0.0.1:9000", "-insecure"});
  ASSERT_EQ(p.mode, startMode::serveRelay);
  EXPECT_EQ(p.central, "http://c");
  EXPECT_EQ(p.listen, "127.0.0.1:9000");
  EXPECT_TRUE(p.insecure);
}

TEST_F(Startup, SingleSourceModeBuildsOneSource) {
  startPlan p =
      plan({"--server", "https://edr.example//", "--token", "nydo_t", "--path", "C:\\a\\*",
            "--vendor", "", "--start", "end", "--once", "--listen", "ignored"});
  ASSERT_EQ(p.mode, startMode::runAgent) << p.stderrText;
  EXPECT_TRUE(p.once);
  EXPECT_EQ(p.cfg.Server, "https://edr.example");
  EXPECT_EQ(p.cfg.Interval, 5);
  EXPECT_EQ(p.cfg.State, kState);
  EXPECT_FALSE(p.cfg.Insecure);
  EXPECT_FALSE(p.cfg.Enforce);
  ASSERT_EQ(p.cfg.Sources.size(), 1u);
  const sourceCfg& s = p.cfg.Sources[0];
  EXPECT_EQ(s.Vendor, "rustinel");  // an empty vendor takes the default
  EXPECT_EQ(s.Path, "C:\\a\\*");
  EXPECT_EQ(s.Token, "nydo_t");
  EXPECT_EQ(s.Start, "end");
  EXPECT_FALSE(s.Match.has_value());

  p = plan({"-server=s", "-token=t", "-path=p", "-interval=0.25", "-state=/st", "-insecure",
            "-enforce"});
  ASSERT_EQ(p.mode, startMode::runAgent);
  EXPECT_FALSE(p.once);
  EXPECT_EQ(p.cfg.Interval, 0.25);
  EXPECT_EQ(p.cfg.State, "/st");
  EXPECT_TRUE(p.cfg.Insecure);
  EXPECT_TRUE(p.cfg.Enforce);
  EXPECT_EQ(p.cfg.Sources[0].Vendor, "rustinel");
  EXPECT_EQ(p.cfg.Sources[0].Start, "begin");
}

TEST_F(Startup, ConfigFileModeIgnoresTheSourceOptions) {
  std::string path = configFile(R"({"server":"https://file.example/","sources":[
      {"vendor":"wazuh","path":"from-file","token":"file-token"}]})");
  startPlan p = plan({"-config", path, "-server", "https://cli.example", "-token", "cli", "-path",
                      "cli-path", "-vendor", "rustinel", "-start", "end"});
  ASSERT_EQ(p.mode, startMode::runAgent) << p.stderrText;
  EXPECT_EQ(p.cfg.Server, "https://file.example");
  ASSERT_EQ(p.cfg.Sources.size(), 1u);
  EXPECT_EQ(p.cfg.Sources[0].Vendor, "wazuh");
  EXPECT_EQ(p.cfg.Sources[0].Path, "from-file");
  EXPECT_EQ(p.cfg.Sources[0].Token, "file-token");
  EXPECT_EQ(p.cfg.Sources[0].Start, "");

  // An empty object is enough: no server, no sources.
  p = plan({"-config", configFile("{}")});
  ASSERT_EQ(p.mode, startMode::runAgent);
  EXPECT_EQ(p.cfg.Server, "");
  EXPECT_TRUE(p.cfg.Sources.empty());
  EXPECT_EQ(p.cfg.Interval, 5);
  EXPECT_EQ(p.cfg.State, kState);
}

TEST_F(Startup, OptionsFillGapsAndOnlySwitchFlagsOn) {
  struct testCase {
    std::string file;
    std::vector<std::string> extra;
    double interval;
    std::string state;
    bool insecure, enforce;
  };
  const testCase cases[] = {
      {R"({"interval":0})", {"-interval", "7"}, 7, kState, false, false},
      {R"({})", {"-interval", "7"}, 7, kState, false, false},
      {R"({"interval":2.5})", {"-interval", "7"}, 2.5, kState, false, false},
      {R"({"interval":-1})", {}, -1, kState, false, false},
      {R"({"state":"/file/state"})", {"-state", "/cli"}, 5, "/file/state", false, false},
      {R"({"state":""})", {"-state", "/cli"}, 5, "/cli", false, false},
      {R"({"insecure":true,"enforce":true})", {}, 5, kState, true, true},
      {R"({"insecure":false,"enforce":false})", {"-insecure", "-enforce"}, 5, kState, true, true},
      {R"({"insecure":true,"enforce":true})",
       {"-insecure=false", "-enforce=0"},
       5,
       kState,
       true,
       true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-config", configFile(c.file)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    startPlan p = plan(args);
    ASSERT_EQ(p.mode, startMode::runAgent) << c.file << p.stderrText;
    EXPECT_EQ(p.cfg.Interval, c.interval) << c.file;
    EXPECT_EQ(p.cfg.State, c.state) << c.file;
    EXPECT_EQ(p.cfg.Insecure, c.insecure) << c.file;
    EXPECT_EQ(p.cfg.Enforce, c.enforce) << c.file;
  }
}

TEST_F(Startup, ConfigFileErrorsEndWithStatusTwo) {
  std::string missing = dir_ + "/missing.json";
  startPlan p = plan({"-config", missing});
  EXPECT_EQ(p.mode, startMode::endNow);
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.stderrText,
            "não consegui ler o config: open " + missing + ": no such file or directory\n");

  // One byte-order mark is read past (program_test.cc); a second is not JSON.
  for (const char* bad :
       {"\xef\xbb\xbf\xef\xbb\xbf{}", R"({"interval":"5"})", R"({"sources":{}})", "[]"}) {
    p = plan({"-config", configFile(bad)});
    EXPECT_EQ(p.mode, startMode::endNow) << bad;
    EXPECT_EQ(p.status, 2) << bad;
    EXPECT_EQ(p.stderrText, "config JSON inválido\n") << bad;
  }
}

TEST_F(Startup, OptionErrorsPassThrough) {
  startPlan p = plan({"-nope"});
  EXPECT_EQ(p.mode, startMode::endNow);
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(
      p.stderrText.rfind("flag provided but not defined: -nope\nUsage of diriver-edivu:\n", 0), 0u);
  p = plan({"-help"});
  EXPECT_EQ(p.mode, startMode::endNow);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.stderrText.rfind("Usage of diriver-edivu:\n", 0), 0u);
}

TEST(TrailingSlashes, AllGo) {
  EXPECT_EQ(trimTrailingSlashes("https://x///"), "https://x");
  EXPECT_EQ(trimTrailingSlashes("https://x/api/"), "https://x/api");
  EXPECT_EQ(trimTrailingSlashes("///"), "");
  EXPECT_EQ(trimTrailingSlashes("a/b"), "a/b");
  EXPECT_EQ(trimTrailingSlashes(""), "");
}

// Restores ProgramData after a test changes it.
class ProgramData : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("ProgramData");
    had_ = v != nullptr;
    if (had_) saved_ = v;
  }
  void TearDown() override {
    if (had_) {
      setenv("ProgramData", saved_.c_str(), 1);
    } else {
      unsetenv("ProgramData");
    }
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(ProgramData, DefaultStateDirFollowsTheVariable) {
  unsetenv("ProgramData");
  EXPECT_EQ(defaultStateDir(), "C:\\ProgramData\\DiviDAZ");
  setenv("ProgramData", "", 1);
  EXPECT_EQ(defaultStateDir(), "C:\\ProgramData\\DiviDAZ");
  setenv("ProgramData", "/srv/pd", 1);
  EXPECT_EQ(defaultStateDir(), "/srv/pd/DiviDAZ");
  setenv("ProgramData", "/srv/pd//", 1);
  EXPECT_EQ(defaultStateDir(), "/srv/pd/DiviDAZ");
  setenv("ProgramData", "rel/./pd", 1);
  EXPECT_EQ(defaultStateDir(), "rel/pd/DiviDAZ");
}

TEST(SourceKey, KeepsOnlyTheTokenTail) {
  struct testCase {
    sourceCfg s;
    std::string want;
  };
  auto src = [](std::string v, std::string p, std::string t) {
    sourceCfg s;
    s.Vendor = std::move(v);
    s.Path = std::move(p);
    s.Token = std::move(t);
    return s;
  };
  const testCase cases[] = {
      {src("rustinel", "C:\\a\\*.json", "nydo_secret123456"), "rustinel|C:\\a\\*.json|123456"},
      {src("wazuh", "p", "abcdef"), "wazuh|p|abcdef"},
      {src("wazuh", "p", "abc"), "wazuh|p|abc"},
      {src("", "", ""), "||"},
      // Bytes, not characters: the cut may split a multi-byte character.
      {src("v", "p",
           "x\xc3\xa7"
           "12345"),
       "v|p|\xa7"
       "12345"},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceKey(c.s), c.want);
}

}  // namespace
}  // namespace de
