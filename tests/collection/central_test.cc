// Collection passes against the real reference server: enrollment, signed
// uploads, and what ends up stored there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/collection/tail.h"
#include "agent/diriver-edivu/config_complete.h"
#include "central/central_harness.h"
#include "collection/agent_pass.h"
#include "support/temp_dir.h"

namespace de::collection {
namespace {

using testing::query;
using testing::runningCentral;
using testing::tempDir;

const char* kToken = "nydo_collect_central_token";

std::string alerts(int from, int to) {
  std::string out;
  for (int i = from; i < to; i++)
    out +=
        "{\"rule\":{\"level\":" + std::to_string(i % 16) + "},\"seq\":" + std::to_string(i) + "}\n";
  return out;
}

std::unique_ptr<runtime::agent> agentFor(const runningCentral& c, const tempDir& dir,
                                         std::string glob) {
  config cfg;
  cfg.Server = "http://127.0.0.1:" + std::to_string(c.port());
  cfg.State = dir / "state";
  cfg.Interval = 5;
  sourceCfg s;
  s.Vendor = "wazuh";
  s.Path = std::move(glob);
  s.Token = kToken;
  s.Match = matchCfg{"rule.level", "^1[0-5]$"};
  cfg.Sources = {s};
  return runtime::newAgent(completeConfig(cfg, options{}));
}

void quietPass(runtime::agent& a) {
  ::testing::internal::CaptureStdout();
  testing::collectFirstSource(a);
  ::testing::internal::GetCapturedStdout();
}

std::vector<std::string> storedLines(const runningCentral& c) {
  std::vector<std::string> out;
  for (auto& row : query(c.db(), "SELECT line FROM alerts ORDER BY id")) out.push_back(row[0]);
  return out;
}

std::vector<std::string> wantedOf(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; i++)
    if (i % 16 >= 10)
      out.push_back("{\"rule\":{\"level\":" + std::to_string(i % 16) +
                    "},\"seq\":" + std::to_string(i) + "}");
  return out;
}

TEST(CollectCentral, FilteredLinesReachTheServerSigned) {
  tempDir dir;
  std::filesystem::create_directories(dir / "logs");
  std::string file = dir / "logs/alerts.json";
  std::ofstream(file) << alerts(0, 3000);

  runningCentral central({"--token", kToken});
  auto a = agentFor(central, dir, dir / "logs/*.json");
  quietPass(*a);
  ASSERT_EQ(a->keys.keys.size(), 1u);  // enrolled on the first upload

  EXPECT_EQ(storedLines(central), wantedOf(0, 3000));
  // 3,000 lines with 6 of 16 levels wanted: 1,122 lines in batches of 500.
  auto uploads = query(central.db(), "SELECT lines, key_id FROM uploads ORDER BY id");
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0][0], "500");
  EXPECT_EQ(uploads[2][0], "122");
  EXPECT_FALSE(uploads[0][1].empty());

  // Appended lines go out alone; the stored offset is the file's size.
  std::ofstream(file, std::ios::app) << alerts(3000, 3100);
  quietPass(*a);
  EXPECT_EQ(storedLines(central), wantedOf(0, 3100));
}

TEST(CollectCentral, ServerOutageLosesNothing) {
  tempDir dir;
  std::filesystem::create_directories(dir / "logs");
  std::string file = dir / "logs/alerts.json";
  std::ofstream(file) << alerts(0, 1000);

  auto first = std::make_unique<runningCentral>(std::vector<std::string>{"--token", kToken});
  auto a = agentFor(*first, dir, dir / "logs/*.json");
  quietPass(*a);
  auto before = storedLines(*first);
  EXPECT_EQ(before, wantedOf(0, 1000));
  first.reset();  // the server goes away

  std::ofstream(file, std::ios::app) << alerts(1000, 2000);
  ::testing::internal::CaptureStdout();
  testing::collectFirstSource(*a);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[!] envio falhou, tento de novo: "), std::string::npos) << log;

  // Another server (which knows nothing of the old key) takes over: the key
  // is refused once, the agent enrolls again, and the lines written during
  // the outage all arrive.
  runningCentral second({"--token", kToken});
  a->link.server = "http://127.0.0.1:" + std::to_string(second.port());
  for (int i = 0; i < 3; i++) quietPass(*a);
  EXPECT_EQ(storedLines(second), wantedOf(1000, 2000));
}

}  // namespace
}  // namespace de::collection
