// The sensor's own habits at speed: its alert file is rotated (renamed out of
// the glob or within it, along a numbered chain), copied and truncated (the
// copy matched by the glob or not), deleted, replaced by a shorter one, or
// left ending in half a line. What reaches the server is counted against
// what was written. The agent follows a rotated file to its new name, so a
// line may go missing only when the file that held it was deleted before a
// pass read it; every such line is named here as lost by design, and any
// other missing line fails the row. No upload fails here, so no line may
// arrive twice but the lines a habit itself writes twice.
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

// What one rotation did beyond moving lines around.
struct moved {
  std::set<int64_t> deleted;  // lines in a file deleted by it
  int64_t rewritten = 0;      // lines the sensor wrote a second time
};

struct habit {
  const char* name;
  const char* glob;  // relative to the alerts folder
  // Done by the sensor between two of its writes; n counts the rotations.
  std::function<moved(const std::string& live, const std::string& folder, int n)> act;
};

void runHabit(const habit& h) {
  row r(std::string("4 sensor habit: ") + h.name,
        "every line delivered once, except lines whose file was deleted before a pass read "
        "them (named as lost by design); no duplicates but lines the sensor wrote twice");
  const bool lng = longForm();
  const int rate = 2000;
  const double interval = 0.2;
  agentRig rig(rate, interval, "", h.glob);
  rig.startAgent();
  std::set<int64_t> gone;
  int64_t rewritten = 0;
  int rounds = lng ? 200 : 12;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause(150, 900);
  // Each rotation comes a while after an upload of the live file's lines:
  // a file the glob stopped naming before any pass saw it is a file the
  // agent never knew, and nothing could follow it.
  // The offset state.json holds for the live path moves off the one it held
  // at the rotation once a pass delivered from the new file (reading the
  // server's whole table instead would grow with every round).
  int64_t offAtRotation = -1;
  for (int i = 0; i < rounds; i++) {
    waitFor(10s, [&] {
      stateView v = readState(rig.stateFile, rig.alerts);
      return v.whole && v.off > 0 && v.off != offAtRotation;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    rig.sens->locked([&] {
      moved m = h.act(rig.alerts, rig.dir / "alerts", i);
      gone.insert(m.deleted.begin(), m.deleted.end());
      rewritten += m.rewritten;
      offAtRotation = readState(rig.stateFile, rig.alerts).off;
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
        " in deleted files; " + fmt(1000.0 * double(lostByDesign) / rounds / rate, 0) +
        " ms of writing per time), lost otherwise " + std::to_string(lostOtherwise) +
        ", written twice by the sensor " + std::to_string(rewritten));
  EXPECT_EQ(lostOtherwise, 0) << "first: " << firstOther << "\n"
                              << rig.agent->log().substr(0, 3000);
  EXPECT_LE(d.duplicates(), rewritten) << rig.agent->log().substr(0, 3000);
  EXPECT_EQ(d.foreign, 0);
  EXPECT_TRUE(rig.agent->alive()) << rig.agent->how();
}

// The lines in a file that is about to be deleted.
moved deleting(const std::string& file) {
  return {seqsIn(file), 0};
}

TEST(AgentFaults, SensorRotatesByRenameIntoTheGlob) {
  FAULTS_ONLY_UNDER_SCRIPT();
  runHabit({"rotation by rename (old file still matched by the glob)", "*.json",
            [](const std::string& live, const std::string& folder, int n) {
              std::filesystem::rename(live, folder + "/alerts-" + std::to_string(n) + ".json");
              return moved{};
            }});
}

TEST(AgentFaults, SensorRotatesByRenameOutOfTheGlob) {
  FAULTS_ONLY_UNDER_SCRIPT();
  runHabit({"rotation by rename (old file out of the glob)", "alerts.json",
            [](const std::string& live, const std::string& folder, int n) {
              std::filesystem::rename(live, folder + "/alerts.json." + std::to_string(n));
              return moved{};
            }});
}

TEST(AgentFaults, SensorRotatesANumberedChain) {
  FAULTS_ONLY_UNDER_SCRIPT();
  runHabit({"numbered rotations (alerts.json -> .1 -> .2 ... .5, the oldest deleted)",
            "alerts.json*", [](const std::string& live, const std::string&, int) {
              const int keep = 5;
              auto numbered = [&](int k) { return live + "." + std::to_string(k); };
              moved m;
              if (std::filesystem::exists(numbered(keep))) m = deleting(numbered(keep));
              for (int k = keep; k > 1; k--) {
                if (std::filesystem::exists(numbered(k - 1)))
                  std::filesystem::rename(numbered(k - 1), numbered(k));
              }
              std::filesystem::rename(live, numbered(1));
              return m;
            }});
}

TEST(AgentFaults, SensorCopiesAndTruncates) {
  FAULTS_ONLY_UNDER_SCRIPT();
  runHabit({"copy and truncate (copy out of the glob)", "alerts.json",
            [](const std::string& live, const std::string& folder, int n) {
              std::string copy = folder + "/alerts.json." + std::to_string(n);
              std::filesystem::copy_file(live, copy);
              std::filesystem::resize_file(live, 0);
              return moved{};
            }});
}

TEST(AgentFaults, SensorCopiesAndTruncatesIntoTheGlob) {
  FAULTS_ONLY_UNDER_SCRIPT();
  runHabit({"copy and truncate (copy matched by the glob)", "alerts.json*",
            [](const std::string& live, const std::string& folder, int n) {
              std::string copy = folder + "/alerts.json." + std::to_string(n);
              std::filesystem::copy_file(live, copy);
              std::filesystem::resize_file(live, 0);
              return moved{};
            }});
}

TEST(AgentFaults, SensorDeletesItsFile) {
  FAULTS_ONLY_UNDER_SCRIPT();
  runHabit({"deletion", "*.json", [](const std::string& live, const std::string&, int) {
              moved m = deleting(live);
              std::filesystem::remove(live);
              return m;
            }});
}

TEST(AgentFaults, SensorReplacesItsFileWithAShorterOne) {
  FAULTS_ONLY_UNDER_SCRIPT();
  runHabit({"replacement by a shorter file", "*.json",
            [](const std::string& live, const std::string& folder, int) {
              // The new file holds the newest few lines of the old one again,
              // so it starts with other bytes and is shorter; the old file is
              // gone with the rename over it.
              moved m = deleting(live);
              std::string fresh = folder + "/fresh.tmp";
              {
                std::ofstream out(fresh, std::ios::binary);
                for (auto it = m.deleted.rbegin(); it != m.deleted.rend() && m.rewritten < 3;
                     ++it) {
                  out << sensor::lineFor(*it) << '\n';
                  m.rewritten++;
                }
              }
              std::filesystem::rename(fresh, live);
              return m;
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
