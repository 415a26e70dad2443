// One agent under test with everything around it: the reference server, the
// scriptable front before it, the sensor writing alert lines, and a watcher
// that reads keys.json and state.json from outside every 50 ms.
#pragma once

#include <memory>

#include "central/central_harness.h"
#include "faults/agent_state.h"
#include "faults/fault_front.h"
#include "faults/support.h"

namespace faults {

// Calls fn every period on its own thread until destroyed.
class ticker {
 public:
  ticker(std::chrono::milliseconds period, std::function<void()> fn)
      : thread_([this, period, fn = std::move(fn)] {
          while (!stop_) {
            fn();
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~ticker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the watcher saw of the state files.
struct stateWatch {
  std::mutex mu;
  int looks = 0;
  int tornKeys = 0, tornState = 0;  // present but not whole JSON
  int keysMissing = 0;              // looks without a key, once one was there
  int stateMissing = 0;             // looks without state.json, once it was there
  bool stateSeen = false;
  std::set<std::string> keyIds;
  int64_t lastOff = -1;
  int64_t offWentBack = 0;  // looks where the stored offset was below the last one
};

struct agentRig {
  std::string token = "nydo_fault_token_0123";
  de::testing::runningCentral central;
  front fr;
  de::testing::tempDir dir;
  std::string alerts, stateDir, keysFile, stateFile;
  std::unique_ptr<sensor> sens;
  std::unique_ptr<agentProcess> agent;
  stateWatch watch;
  std::unique_ptr<ticker> watcher;

  // stateDir: "" for a folder of the rig's own.
  agentRig(int linesPerSecond, double interval, std::string state = "",
           const std::string& glob = "*.json")
      : central({"--token", token}), fr(central.port()) {
    std::filesystem::create_directories(dir / "alerts");
    alerts = dir / "alerts/alerts.json";
    stateDir = state.empty() ? dir / "state" : state;
    keysFile = stateDir + "/keys.json";
    stateFile = stateDir + "/state.json";
    de::testing::writeText(
        dir / "agent.json",
        agentConfig(fr.url(), stateDir, dir / ("alerts/" + glob), token, interval));
    sens = std::make_unique<sensor>(alerts, linesPerSecond);
  }
  ~agentRig() {
    watcher.reset();
    if (agent) agent->stop();
    if (sens) sens->stop();
  }

  void startAgent() {
    agent = std::make_unique<agentProcess>(dir / "agent.json", dir / "agent.log");
  }

  void watchState() {
    watcher = std::make_unique<ticker>(std::chrono::milliseconds(50), [this] {
      keysView k = readKeys(keysFile);
      stateView s = readState(stateFile, alerts);
      std::lock_guard lk(watch.mu);
      watch.looks++;
      if (k.exists && !k.whole) watch.tornKeys++;
      if (s.exists && !s.whole) watch.tornState++;
      if (watch.stateSeen && !s.exists) watch.stateMissing++;
      watch.stateSeen = watch.stateSeen || s.exists;
      if (!watch.keyIds.empty() && (!k.whole || k.ids.empty())) watch.keysMissing++;
      watch.keyIds.insert(k.ids.begin(), k.ids.end());
      if (s.whole && s.off >= 0) {
        if (s.off < watch.lastOff) watch.offWentBack++;
        watch.lastOff = s.off;
      }
    });
  }

  delivery delivered() const { return deliveredTo(central.db()); }

  // Stops the sensor and waits until every line it wrote reached the server,
  // leaving out the lines in `givenUp` (gone from disk before a pass read them).
  bool drain(std::chrono::milliseconds limit, int64_t& missing,
             const std::set<int64_t>& givenUp = {}) {
    sens->stop();
    int64_t written = sens->written();
    auto count = [&] {
      delivery d = delivered();
      int64_t n = 0;
      for (int64_t i = 0; i < written; i++) n += !d.seen.count(i) && !givenUp.count(i);
      return n;
    };
    bool all = waitFor(limit, [&] { return count() == 0; });
    missing = count();
    return all;
  }
};

// Largest RSS and the CPU used by a process over a stretch of time.
struct usage {
  int64_t maxRssKiB = 0;
  double cpuPercent = 0;
};

inline usage watchUsage(pid_t pid, std::chrono::milliseconds span,
                        const std::function<bool()>& until = nullptr) {
  usage u;
  procFigures start = figuresOf(pid);
  auto t0 = clock_type::now();
  while (clock_type::now() - t0 < span && !(until && until())) {
    u.maxRssKiB = std::max(u.maxRssKiB, figuresOf(pid).rssKiB);
    std::this_thread::sleep_for(100ms);
  }
  double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  procFigures end = figuresOf(pid);
  u.maxRssKiB = std::max(u.maxRssKiB, end.rssKiB);
  u.cpuPercent = 100.0 * double(end.cpuTicks - start.cpuTicks) / ticksPerSecond() / secs;
  return u;
}

}  // namespace faults
