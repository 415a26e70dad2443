// A machine whose clock is ten minutes behind, run for ten cycles behind a
// relay: every signed request lies outside the server's window, and the
// agent keeps the one key it got (the server's refusal does not read as a
// rejected key), says once in its log that its clock is off (from the Date
// the server gives, passed on by the relay), and leaves its neighbours'
// enrollment allowance alone. The clock is set back with faketime.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "central/central_harness.h"
#include "central/enroll_helper.h"
#include "central/relay_process.h"
#include "support/temp_dir.h"

namespace de {
namespace {

using namespace std::chrono_literals;
using testing::readText;
using testing::tempDir;

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool faketimeInstalled() {
  return std::system("faketime -f +0 true >/dev/null 2>&1") == 0;
}

TEST(ClockSkew, AMachineTenMinutesBehindKeepsItsKeyAndSaysSo) {
  if (!faketimeInstalled())
    GTEST_SKIP() << "faketime is not installed (scripts/setup.sh installs it)";
  const std::string token = "nydo_clock_test";
  // Three enrollments at once and next to no refill: a machine that enrolled
  // again at every refusal would use the neighbours' allowance up.
  testing::runningCentral central({"--token", token, "--enroll-peer-limit", "3/1"});
  testing::runningRelay relay("http://127.0.0.1:" + std::to_string(central.port()));
  tempDir dir;
  std::filesystem::create_directories(dir / "alerts");
  testing::writeText(dir / "alerts/a.json", "{\"rule\":{\"level\":3}}\n");
  std::string config = dir / "agent.json";
  testing::writeText(config, "{\"server\":\"" + relay.url() + "\",\"interval\":0.1,\"state\":\"" +
                                 dir.path +
                                 "/state\",\"sources\":[{\"vendor\":\"wazuh\",\"path\":\"" +
                                 dir.path + "/alerts/*.json\",\"token\":\"" + token + "\"}]}");
  std::string log = dir / "agent.log";
  pid_t pid = fork();
  if (pid == 0) {
    // faketime runs the agent as a child of its own: both go with the group.
    setpgid(0, 0);
    FILE* f = freopen(log.c_str(), "w", stdout);
    if (f) dup2(fileno(stdout), 2);
    // The steady clock stays true: only the calendar is ten minutes behind.
    setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    execlp("faketime", "faketime", "-f", "-600", DE_BINARY, "--config", config.c_str(),
           (char*)nullptr);
    _exit(127);
  }
  setpgid(pid, pid);
  // Each cycle tries one upload, or first an enrollment when it has no key.
  auto cycles = [&] {
    std::string text = readText(central.log());
    return countOf(text, "POST /api/ingest ") + countOf(text, "POST /api/agent/enroll 429");
  };
  bool tenCycles = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !tenCycles && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
    tenCycles = cycles() >= 10;
  kill(-pid, SIGKILL);
  int ws = 0;
  waitpid(pid, &ws, 0);
  std::string serverLog = readText(central.log());
  if (serverLog.find("time stamp outside the window") == std::string::npos)
    GTEST_SKIP() << "faketime did not reach the agent's clock:\n" << serverLog.substr(0, 2000);
  ASSERT_TRUE(tenCycles) << serverLog.substr(0, 4000);

  auto keys = testing::query(central.db(), "SELECT key_id FROM keys");
  EXPECT_LE(keys.size(), 1u) << serverLog.substr(0, 4000);
  std::string agentLog = readText(log);
  EXPECT_EQ(countOf(agentLog, " [!] relógio"), 1) << agentLog.substr(0, 4000);
  for (int i = 0; i < 2; ++i) {
    testing::httpReply r =
        testing::rawPost("127.0.0.1", relay.port(), "/api/agent/enroll",
                         testing::enrollBody("win-neighbour-" + std::to_string(i)),
                         {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 200) << "neighbour " << i << ": " << r.body;
  }
}

}  // namespace
}  // namespace de
