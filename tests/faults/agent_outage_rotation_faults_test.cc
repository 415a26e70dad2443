// The server down while the sensor goes on rotating: every rotation of the
// outage happens to a file whose lines the agent could not deliver yet, so
// when the server is back the agent must find each of them again (along a
// numbered chain, or in the copies of copy-and-truncate), and send each line
// once. Nothing is deleted here, so nothing may be lost.
#include <gtest/gtest.h>

#include <filesystem>

#include "faults/agent_rig.h"

namespace faults {
namespace {

struct outageHabit {
  const char* name;
  const char* glob;  // relative to the alerts folder
  // One rotation of the live file; n counts them.
  std::function<void(const std::string& live, int n)> rotate;
};

void runOutage(const outageHabit& h) {
  const bool lng = longForm();
  // The long form: 10 minutes of 60 s down and 60 s up, a rotation every
  // 10 s throughout; the quick form the same at a tenth of the pace.
  const auto down = lng ? std::chrono::milliseconds(60s) : std::chrono::milliseconds(6s);
  const auto every = lng ? std::chrono::milliseconds(10s) : std::chrono::milliseconds(1s);
  const auto total = lng ? std::chrono::milliseconds(600s) : std::chrono::milliseconds(10s);
  row r(std::string("4 sensor habit during an outage: ") + h.name,
        "server down " + fmt(std::chrono::duration<double>(down).count(), 0) +
            " s at a time while the sensor rotates every " +
            fmt(std::chrono::duration<double>(every).count(), 0) +
            " s: every line delivered once when it is back; 0 lost, 0 twice");
  agentRig rig(200, 0.5, "", h.glob);
  rig.startAgent();
  ASSERT_TRUE(waitFor(20s, [&] { return rig.delivered().seen.size() > 0; })) << rig.agent->log();

  const auto t0 = clock_type::now();
  auto nextRotation = t0 + every;
  int rotations = 0, outages = 0, rotationsWhileDown = 0;
  bool isDown = false;
  while (clock_type::now() - t0 < total) {
    // Down for `down`, then up for as long, from the start.
    const auto at = clock_type::now() - t0;
    const bool wantDown = (at / down) % 2 == 0;
    if (wantDown != isDown) {
      rig.fr.set(wantDown ? frontMode::refuse : frontMode::healthy);
      isDown = wantDown;
      outages += wantDown;
    }
    if (clock_type::now() >= nextRotation && std::filesystem::exists(rig.alerts)) {
      rig.sens->locked([&] { h.rotate(rig.alerts, ++rotations); });
      rotationsWhileDown += isDown;
      nextRotation += every;
    }
    std::this_thread::sleep_for(50ms);
  }
  rig.fr.set(frontMode::healthy);
  int64_t missing = -1;
  const bool all = rig.drain(lng ? 180s : 60s, missing);
  const delivery d = rig.delivered();
  r.add(std::to_string(outages) + " outage(s), " + std::to_string(rotations) + " rotations (" +
        std::to_string(rotationsWhileDown) + " while down): written " +
        std::to_string(rig.sens->written()) + ", lost " + std::to_string(missing) + ", twice " +
        std::to_string(d.duplicates()) + ", torn " + std::to_string(d.foreign));
  EXPECT_TRUE(all);
  EXPECT_EQ(missing, 0) << rig.agent->log().substr(0, 4000);
  EXPECT_EQ(d.duplicates(), 0) << rig.agent->log().substr(0, 4000);
  EXPECT_EQ(d.foreign, 0);
  EXPECT_GE(rotationsWhileDown, 4);
  EXPECT_TRUE(rig.agent->alive()) << rig.agent->how();
}

TEST(AgentFaults, SensorRotatesDuringAnOutage) {
  FAULTS_ONLY_UNDER_SCRIPT();
  const std::vector<outageHabit> habits = {
      {"numbered chain out of the glob (alerts.json -> .1 -> .2 ...)", "alerts.json",
       [](const std::string& live, int) {
         auto numbered = [&](int k) { return live + "." + std::to_string(k); };
         int k = 1;
         while (std::filesystem::exists(numbered(k))) k++;
         for (; k > 1; k--) std::filesystem::rename(numbered(k - 1), numbered(k));
         std::filesystem::rename(live, numbered(1));
       }},
      {"copy and truncate (copies out of the glob)", "alerts.json",
       [](const std::string& live, int n) {
         std::filesystem::copy_file(live, live + "." + std::to_string(n));
         std::filesystem::resize_file(live, 0);
       }},
  };
  for (const outageHabit& h : habits) {
    SCOPED_TRACE(h.name);
    runOutage(h);
  }
}

}  // namespace
}  // namespace faults
