// Delivery is at least once: the agent ships a large file to the reference
// server while it is killed with SIGKILL at random moments and restarted, and
// a second file is truncated and then replaced under it. Every line written
// must reach the server, and state.json must be whole at every kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "agent/json/value.h"
#include "central/central_harness.h"
#include "support/temp_dir.h"

namespace de {
namespace {

using namespace std::chrono_literals;
using testing::readText;
using testing::runningCentral;
using testing::tempDir;

pid_t startAgent(const std::string& config, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = freopen(log.c_str(), "a", stdout);
    if (f) dup2(fileno(stdout), 2);
    execl(DE_BINARY, DE_BINARY, "--config", config.c_str(), (char*)nullptr);
    _exit(127);
  }
  return pid;
}

void killAgent(pid_t pid) {
  kill(pid, SIGKILL);
  int ws = 0;
  waitpid(pid, &ws, 0);
}

void appendLines(const std::string& path, const std::string& prefix, int from, int to,
                 std::set<std::string>& expected) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  for (int i = from; i < to; i++) {
    std::string line = "{\"seq\":\"" + prefix + std::to_string(i) +
                       "\",\"rule\":{\"level\":" + std::to_string(i % 16) +
                       "},\"pad\":\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"}";
    out << line << '\n';
    expected.insert(line);
  }
}

// Offset stored for a file, or -1; fails the test when state.json is not whole.
int64_t storedOffset(const std::string& stateFile, const std::string& path) {
  std::string text = readText(stateFile);
  if (text.empty()) return -1;
  json::document doc;
  EXPECT_TRUE(doc.parse(text)) << "state.json torn: " << text.substr(0, 200);
  json::value root = doc.root();
  for (size_t i = 0; i < root.size(); i++) {
    json::value rec = root.at(i).find(path);
    if (rec.present()) return rec.find("off").asInt();
  }
  return -1;
}

int64_t sizeOf(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : int64_t(n);
}

TEST(KillRestart, EveryLineReachesTheServer) {
  runningCentral central({"--token", "nydo_kill_test_token"});
  tempDir dir;
  std::string big = dir / "alerts/big.json", other = dir / "alerts/other.json";
  std::filesystem::create_directories(dir / "alerts");
  std::string stateFile = dir / "state/state.json";
  std::string config = dir / "agent.json";
  testing::writeText(config, "{\"server\":\"http://127.0.0.1:" + std::to_string(central.port()) +
                                 "\",\"interval\":0.05,\"state\":\"" + dir.path +
                                 "/state\",\"sources\":[{\"vendor\":\"wazuh\",\"path\":\"" +
                                 dir.path +
                                 "/alerts/*.json\",\"token\":\"nydo_kill_test_token\"}]}");
  std::set<std::string> expected;
  appendLines(big, "big-", 0, 100000, expected);
  appendLines(other, "b1-", 0, 2000, expected);

  std::mt19937 rng(12345);
  // Some windows are short (kills mid-batch), some long enough for a whole
  // 8 MiB chunk to be delivered, so the test makes progress, even with both
  // programs built with the sanitizers (a chunk then takes about 2.5 s).
  std::uniform_int_distribution<int> runFor(50, 4000);
  std::string log = dir / "agent.log";
  auto deadline = std::chrono::steady_clock::now() + 55s;
  int phase = 0, kills = 0;
  pid_t pid = startAgent(config, log);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(runFor(rng)));
    killAgent(pid);
    kills++;
    storedOffset(stateFile, big);  // checks that state.json is whole
    bool otherDone = storedOffset(stateFile, other) == sizeOf(other);
    bool bigDone = storedOffset(stateFile, big) == sizeOf(big);
    if (otherDone && phase == 0) {
      // Truncation: shorter than the stored offset, so read again from 0.
      std::filesystem::resize_file(other, 0);
      appendLines(other, "b2-", 0, 300, expected);
      phase = 1;
    } else if (otherDone && phase == 1) {
      // Replacement: a new file with another head renamed over the old one.
      std::string fresh = dir / "other.new";
      appendLines(fresh, "b3-", 0, 3000, expected);
      std::filesystem::rename(fresh, other);
      phase = 2;
    } else if (phase == 2 && otherDone && bigDone && kills >= 10) {
      break;
    }
    pid = startAgent(config, log);
  }
  if (kill(pid, 0) == 0) killAgent(pid);
  ASSERT_EQ(phase, 2) << readText(log).substr(0, 2000);
  EXPECT_EQ(storedOffset(stateFile, big), sizeOf(big));
  EXPECT_EQ(storedOffset(stateFile, other), sizeOf(other));
  EXPECT_GT(kills, 3);

  auto rows = testing::query(central.db(), "SELECT DISTINCT line FROM alerts");
  std::set<std::string> got;
  for (auto& r : rows) got.insert(r[0]);
  size_t missing = 0;
  std::string firstMissing;
  for (const std::string& line : expected) {
    if (!got.count(line)) {
      if (!missing) firstMissing = line;
      missing++;
    }
  }
  EXPECT_EQ(missing, 0u) << "first missing: " << firstMissing << " (kills: " << kills << ")";
}

}  // namespace
}  // namespace de
