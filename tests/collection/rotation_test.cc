// The sensor's rotation habits against the agent's own pass and upload, with
// a server on 127.0.0.1 and a restart where a habit asks for one.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/diriver-edivu/config_complete.h"
#include "agent/runtime/agent.h"
#include "collection/agent_pass.h"
#include "collection/ingest_server.h"
#include "collection/rotation_habits.h"
#include "support/temp_dir.h"

namespace de::collection {
namespace {

using testing::ingestServer;
using testing::rotationHabit;
using testing::rotationRig;
using testing::tempDir;

TEST(Rotation, EveryHabitDeliversEachLineOnce) {
  ingestServer server;
  tempDir dir;
  std::unique_ptr<runtime::agent> agent;
  int round = 0;
  auto setUp = [&](const rotationHabit& h) {
    const std::string root = dir / std::to_string(round++);
    const std::string logs = root + "/logs";
    std::filesystem::create_directories(logs);
    sourceCfg s;
    s.Vendor = "wazuh";
    s.Path = logs + "/" + h.glob;
    s.Token = "nydo_test_token_abcdef";
    config c;
    c.Server = server.url();
    c.State = root + "/state";
    c.Interval = 5;
    c.Sources = {s};
    c = completeConfig(c, options{});
    server.clear();
    rotationRig r;
    r.dir = logs;
    agent = runtime::newAgent(c);
    r.pass = [&agent] {
      ::testing::internal::CaptureStdout();
      testing::collectFirstSource(*agent);
      ::testing::internal::GetCapturedStdout();
    };
    r.restart = [&agent, c] { agent = runtime::newAgent(c); };
    return r;
  };
  auto sent = [&] {
    std::vector<std::string> out;
    for (const auto& b : server.batches()) out.insert(out.end(), b.lines.begin(), b.lines.end());
    return out;
  };
  testing::runRotationHabits(setUp, sent);
}

}  // namespace
}  // namespace de::collection
