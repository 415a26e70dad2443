#include "agent/diriver-edivu/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace de {
namespace {

void expectSame(const config& got, const config& want, const std::string& what) {
  EXPECT_EQ(got.Server, want.Server) << what;
  EXPECT_EQ(got.Interval, want.Interval) << what;
  EXPECT_EQ(got.Insecure, want.Insecure) << what;
  EXPECT_EQ(got.Enforce, want.Enforce) << what;
  EXPECT_EQ(got.State, want.State) << what;
  ASSERT_EQ(got.Sources.size(), want.Sources.size()) << what;
  for (size_t i = 0; i < got.Sources.size(); i++) {
    const sourceCfg& g = got.Sources[i];
    const sourceCfg& w = want.Sources[i];
    EXPECT_EQ(g.Vendor, w.Vendor) << what << " source " << i;
    EXPECT_EQ(g.Path, w.Path) << what << " source " << i;
    EXPECT_EQ(g.Token, w.Token) << what << " source " << i;
    EXPECT_EQ(g.Start, w.Start) << what << " source " << i;
    ASSERT_EQ(g.Match.has_value(), w.Match.has_value()) << what << " source " << i;
    if (g.Match) {
      EXPECT_EQ(g.Match->Field, w.Match->Field) << what << " source " << i;
      EXPECT_EQ(g.Match->Regex, w.Match->Regex) << what << " source " << i;
    }
    EXPECT_EQ(g.re, nullptr) << "the filter is compiled later, not while reading the file";
  }
}

sourceCfg source(std::string vendor, std::string path, std::string token, std::string start) {
  sourceCfg s;
  s.Vendor = std::move(vendor);
  s.Path = std::move(path);
  s.Token = std::move(token);
  s.Start = std::move(start);
  return s;
}

TEST(ConfigFile, DecodesValidFiles) {
  struct testCase {
    std::string text;
    std::function<void(config&)> want;
  };
  const testCase cases[] = {
      {"{}", [](config&) {}},
      {" null\n", [](config&) {}},
      {R"({"server":"https://edr.example/","interval":2.5,"poll":3,"insecure":true,
           "enforce":false,"state":"C:\\s","sources":[{"vendor":"wazuh",
           "path":"C:\\a\\*.json","token":"nydo_abc","start":"end",
           "match":{"field":"rule.level","regex":"^1[0-5]$"}},{"path":"p2"}]})",
       [](config& c) {
         c.Server = "https://edr.example/";  // the slash goes when the options are merged
         c.Interval = 2.5;
         c.Insecure = true;
         c.State = "C:\\s";
         c.Sources.push_back(source("wazuh", "C:\\a\\*.json", "nydo_abc", "end"));
         c.Sources.back().Match = matchCfg{"rule.level", "^1[0-5]$"};
         c.Sources.push_back(source("", "p2", "", ""));
       }},
      // Keys match without regard to letter case; unknown keys are ignored.
      {R"({"SERVER":"a","Interval":1,"servers":"x","extra":[1,{"b":2}],
           "Sources":[{"PATH":"p","vEnDoR":"v","Match":{"REGEX":"x","Field":"f"}}]})",
       [](config& c) {
         c.Server = "a";
         c.Interval = 1;
         c.Sources.push_back(source("v", "p", "", ""));
         c.Sources.back().Match = matchCfg{"f", "x"};
       }},
      // null leaves every field unset.
      {R"({"server":null,"interval":null,"poll":null,"insecure":null,"enforce":null,
           "state":null,"sources":null})",
       [](config&) {}},
      {R"({"sources":[{"match":null,"token":null}]})",
       [](config& c) { c.Sources.push_back(source("", "", "", "")); }},
      {R"({"sources":[{"match":{}}]})",
       [](config& c) {
         c.Sources.push_back(source("", "", "", ""));
         c.Sources.back().Match = matchCfg{};
       }},
      // A null element is a source with nothing filled in.
      {R"({"sources":[null,{"path":"p"}]})",
       [](config& c) {
         c.Sources.push_back(source("", "", "", ""));
         c.Sources.push_back(source("", "p", "", ""));
       }},
      {R"({"sources":[]})", [](config&) {}},
      {R"({"server":"a","Server":"b"})", [](config& c) { c.Server = "b"; }},
      {R"({"interval":-1e-3,"poll":0})", [](config& c) { c.Interval = -1e-3; }},
      {"{\"server\":\"\\u00e7\xc3\xa7\"}", [](config& c) { c.Server = "\xc3\xa7\xc3\xa7"; }},
  };
  for (const auto& c : cases) {
    config got;
    EXPECT_TRUE(decodeConfig(c.text, got)) << c.text;
    config want;
    c.want(want);
    expectSame(got, want, c.text);
  }
}

TEST(ConfigFile, RejectsMalformedOrMistypedFiles) {
  for (std::string_view bad : {
           "",
           "   ",
           "\xef\xbb\xbf{}",
           "{",
           "{} x",
           "{\"server\":\"a\",}",
           "[]",
           "\"x\"",
           "5",
           "true",
           R"({"interval":"5"})",
           R"({"interval":1e400})",
           R"({"poll":true})",
           R"({"server":5})",
           R"({"state":[]})",
           R"({"insecure":"true"})",
           R"({"enforce":1})",
           R"({"sources":{}})",
           R"({"sources":"x"})",
           R"({"sources":[5]})",
           R"({"sources":[[]]})",
           R"({"sources":["x"]})",
           R"({"sources":[{"path":"p"},true]})",
           R"({"sources":[{"token":5}]})",
           R"({"sources":[{"match":"x"}]})",
           R"({"sources":[{"match":[]}]})",
           R"({"sources":[{"match":{"regex":1}}]})",
           R"({"sources":[{"match":{"FIELD":false}}]})",
           // The wrong type counts even when a later key of the same name fits.
           R"({"interval":"5","Interval":5})",
           R"({"sources":[{"start":0,"START":"end"}]})",
       }) {
    config got;
    EXPECT_FALSE(decodeConfig(bad, got)) << bad;
  }
}

class ConfigFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/de-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(ConfigFileOnDisk, ReportsTheSystemErrorWithThePath) {
  config cfg;
  std::string missing = dir_ + "/nope.json";
  EXPECT_EQ(loadConfigFile(missing, cfg).message,
            "não consegui ler o config: open " + missing + ": no such file or directory");
  EXPECT_EQ(loadConfigFile(dir_, cfg).message,
            "não consegui ler o config: read " + dir_ + ": is a directory");
  std::string under = write("plain", "x") + "/c.json";
  EXPECT_EQ(loadConfigFile(under, cfg).message,
            "não consegui ler o config: open " + under + ": not a directory");
  // Read without waiting: a FIFO would hold the start until someone wrote.
  std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(loadConfigFile(fifo, cfg).message,
            "não consegui ler o config: read " + fifo + ": not a regular file");
}

TEST_F(ConfigFileOnDisk, ReadsAndDecodesTheFile) {
  config cfg;
  std::string good = write("good.json", "{\"server\":\"s\",\"sources\":[{\"path\":\"p\"}]}\n");
  EXPECT_TRUE(loadConfigFile(good, cfg).ok());
  EXPECT_EQ(cfg.Server, "s");
  ASSERT_EQ(cfg.Sources.size(), 1u);
  EXPECT_EQ(cfg.Sources[0].Path, "p");

  config bad;
  error err = loadConfigFile(write("bad.json", "{\"interval\":\"5\"}"), bad);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message, "config JSON inválido");
}

}  // namespace
}  // namespace de
