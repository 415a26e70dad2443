// The sensor's own habits at speed: its alert file is rotated, copied and
// truncated, deleted, replaced by a shorter one, or left ending in half a
// line. What reaches the server is counted against what was written. The
// agent gives up on lines by design only when the file that holds them is
// gone from where the glob looks before it read them; every such line is
// named here as lost by design, and any other missing line fails the row.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "faults/agent_rig.h"

namespace faults {
namespace {

// Sequence numbers of the whole sensor lines in a file.
std::set<int64_t> seqsIn(const std::string& path) {
  std::set<int64_t> s;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("{\"seq\":", 0) != 0) continue;
    int64_t seq = std::atoll(line.c_str() + 7);
    if (line == sensor::lineFor(seq)) s.insert(seq);
  }
  return s;
}

struct habit {
  const char* name;
  const char* glob;  // relative to the alerts folder
  // Done by the sensor between two of its writes; n counts the rotations.
  // Returns the lines that left the glob's reach with the file.
  std::function<std::set<int64_t>(const std::string& live, const std::string& folder, int n)> act;
};

void runHabit(const habit& h) {
  row r(std::string("4 sensor habit: ") + h.name,
        "every line delivered, except lines whose file left the glob's reach before a pass "
        "read them (named as lost by design)");
  const bool lng = longForm();
  const int rate = 2000;
  const double interval = 0.2;
  agentRig rig(rate, interval, "", h.glob);
  rig.startAgent();
  std::set<int64_t> gone;
  int rounds = lng ? 200 : 12;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause(150, 900);
  for (int i = 0; i < rounds; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    rig.sens->locked([&] {
      std::set<int64_t> g = h.act(rig.alerts, rig.dir / "alerts", i);
      gone.insert(g.begin(), g.end());
    });
  }
  int64_t missing = -1;
  bool all = rig.drain(60s, missing, gone);
  // Lines still on disk in a file the glob names are never given up on.
  delivery d = rig.delivered();
  int64_t written = rig.sens->written();
  int64_t lostByDesign = 0, lostOtherwise = 0;
  int64_t firstOther = -1;
  for (int64_t i = 0; i < written; i++) {
    if (d.seen.count(i)) continue;
    if (gone.count(i)) {
      lostByDesign++;
    } else {
      lostOtherwise++;
      if (firstOther < 0) firstOther = i;
    }
  }
  EXPECT_TRUE(all);
  r.add(std::to_string(rounds) + " times at " + std::to_string(rate) + " lines/s: written " +
        std::to_string(written) + ", delivered " + std::to_string(d.seen.size()) + ", duplicates " +
        std::to_string(d.duplicates()) + ", torn " + std::to_string(d.foreign));
  r.add("lost by design " + std::to_string(lostByDesign) + " (of " + std::to_string(gone.size()) +
        " that left the glob's reach; " + fmt(1000.0 * double(lostByDesign) / rounds / rate, 0) +
        " ms of writing per time), lost otherwise " + std::to_string(lostOtherwise));
  EXPECT_EQ(lostOtherwise, 0) << "first: " << firstOther << "\n"
                              << rig.agent->log().substr(0, 3000);
  EXPECT_EQ(d.foreign, 0);
  EXPECT_TRUE(rig.agent->alive()) << rig.agent->how();
}

// The lines in a file that is about to leave the glob's reach.
std::set<int64_t> leaving(const std::string& file) {
  return seqsIn(file);
}

TEST(AgentFaults, SensorRotatesByRenameIntoTheGlob) {
  FAULTS_ONLY_UNDER_SCRIPT();
  runHabit({"rotation by rename (old file still matched by the glob)", "*.json",
            [](const std::string& live, const std::string& folder, int n) {
              std::filesystem::rename(live, folder + "/alerts-" + std::to_string(n) + ".json");
              return std::set<int64_t>{};
            }});
}

TEST(AgentFaults, SensorRotatesByRenameOutOfTheGlob) {
  FAULTS_ONLY_UNDER_SCRIPT();
  runHabit({"rotation by rename (old file out of the glob)", "alerts.json",
            [](const std::string& live, const std::string& folder, int n) {
              std::string old = folder + "/alerts.json." + std::to_string(n);
              std::filesystem::rename(live, old);
              return leaving(old);
            }});
}

TEST(AgentFaults, SensorCopiesAndTruncates) {
  FAULTS_ONLY_UNDER_SCRIPT();
  runHabit({"copy and truncate (copy out of the glob)", "alerts.json",
            [](const std::string& live, const std::string& folder, int n) {
              std::string copy = folder + "/alerts.json." + std::to_string(n);
              std::filesystem::copy_file(live, copy);
              std::filesystem::resize_file(live, 0);
              return leaving(copy);
            }});
}

TEST(AgentFaults, SensorDeletesItsFile) {
  FAULTS_ONLY_UNDER_SCRIPT();
  runHabit({"deletion", "*.json", [](const std::string& live, const std::string&, int) {
              std::set<int64_t> g = leaving(live);
              std::filesystem::remove(live);
              return g;
            }});
}

TEST(AgentFaults, SensorReplacesItsFileWithAShorterOne) {
  FAULTS_ONLY_UNDER_SCRIPT();
  runHabit({"replacement by a shorter file", "*.json",
            [](const std::string& live, const std::string& folder, int) {
              // The new file holds the newest few lines of the old one again,
              // so it starts with other bytes and is shorter.
              std::set<int64_t> g = leaving(live);
              std::string fresh = folder + "/fresh.tmp";
              {
                std::ofstream out(fresh, std::ios::binary);
                int k = 0;
                for (auto it = g.rbegin(); it != g.rend() && k < 3; ++it, ++k)
                  out << sensor::lineFor(*it) << '\n';
              }
              std::filesystem::rename(fresh, live);
              return g;
            }});
}

TEST(AgentFaults, SensorStopsAtAPartialLine) {
  FAULTS_ONLY_UNDER_SCRIPT();
  row r("4 sensor habit: a file that stops at a partial line",
        "the partial line is never delivered in part; it is delivered whole once its line "
        "feed comes; nothing lost");
  const bool lng = longForm();
  const auto hold = lng ? std::chrono::milliseconds(180s) : std::chrono::milliseconds(8s);
  agentRig rig(2000, 0.2);
  rig.startAgent();
  std::this_thread::sleep_for(2s);
  rig.sens->holdPartial();
  int64_t held = rig.sens->written() - 1;
  std::this_thread::sleep_for(hold);
  delivery during = rig.delivered();
  rig.sens->finishLine();
  int64_t missing = -1;
  bool all = rig.drain(60s, missing);
  delivery d = rig.delivered();
  r.add("held " + fmt(std::chrono::duration<double>(hold).count(), 0) + " s: line " +
        std::to_string(held) + " " + (during.seen.count(held) ? "DELIVERED EARLY" : "not sent") +
        ", torn lines " + std::to_string(during.foreign));
  r.add("after its line feed: " + std::string(d.seen.count(held) ? "delivered whole" : "MISSING") +
        "; written " + std::to_string(rig.sens->written()) + ", missing " +
        std::to_string(missing) + ", duplicates " + std::to_string(d.duplicates()));
  EXPECT_EQ(during.seen.count(held), 0u);
  EXPECT_EQ(d.foreign, 0);
  EXPECT_EQ(d.seen.count(held), 1u);
  EXPECT_TRUE(all);
  EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace faults
