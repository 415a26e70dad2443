// The state folder runs out of space, then turns read-only, under a running
// agent: delivery goes on from memory, the files on disk stay the last whole
// version, nothing short is left behind, and the state catches up when the
// folder can be written again. A small tmpfs stands in for the full disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "faults/agent_rig.h"

namespace faults {
namespace {

// Fills the file system that holds folder, then frees it again.
struct filler {
  std::string path;
  explicit filler(const std::string& folder) : path(folder + "/filler") {}
  void fill() {
    FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) return;
    std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void free() { std::filesystem::remove(path); }
};

// Files in the folder that a later start could take for state: temporaries
// and short files. Whole ones are listed with their size.
std::string leftovers(const std::string& folder, int& bad) {
  std::string out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = e.path().filename();
    if (name == "filler") continue;
    int64_t size = fileSize(e.path());
    std::string text = de::testing::readText(e.path());
    bool ok = true;
    if (name.ends_with(".tmp")) ok = false;
    if (name == "machine-id") ok = text.size() == 32;
    if (name.ends_with(".json")) {
      de::json::document doc;
      ok = doc.parse(text);
    }
    bad += !ok;
    out += (out.empty() ? "" : " ") + name + "(" + std::to_string(size) + (ok ? "" : " BAD") + ")";
  }
  return out.empty() ? "nothing" : out;
}

struct mountGuard {
  std::string at;
  bool mounted = false;
  ~mountGuard() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

TEST(AgentFaults, StateFolderFullThenReadOnly) {
  FAULTS_ONLY_UNDER_SCRIPT();
  row r("3 state folder full, then read-only (tmpfs)",
        "delivery goes on; keys.json and state.json always the last whole version; nothing "
        "short left behind (no 0-byte machine-id or .tmp); state catches up when space returns");
  de::testing::tempDir mnt;
  mountGuard guard{mnt / "state"};
  std::filesystem::create_directories(guard.at);
  if (geteuid() != 0) {
    r.skip("mounting a tmpfs needs root");
    GTEST_SKIP() << "not root";
  }
  if (::mount("tmpfs", guard.at.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
    r.skip(std::string("mount not permitted: ") + std::strerror(errno));
    GTEST_SKIP() << "mount failed";
  }
  guard.mounted = true;
  const bool lng = longForm();
  const auto phase = lng ? std::chrono::milliseconds(60s) : std::chrono::milliseconds(5s);
  filler space(guard.at);

  agentRig rig(lng ? 500 : 200, 0.3, guard.at);
  // A first start on a folder that is already full.
  space.fill();
  rig.startAgent();
  rig.watchState();
  bool deliveredWhileFull = waitFor(20s, [&] { return rig.delivered().seen.size() > 100; });
  std::this_thread::sleep_for(phase);
  int bad = 0;
  r.add("first start on a full folder: delivered " + std::to_string(rig.delivered().seen.size()) +
        " lines, left " + leftovers(guard.at, bad));
  EXPECT_TRUE(deliveredWhileFull) << rig.agent->log();
  EXPECT_EQ(bad, 0);

  // Space returns: the state is written at the next delivery, the identity
  // at the next start.
  space.free();
  int64_t size = fileSize(rig.alerts);
  bool caughtUp = waitFor(20s, [&] {
    stateView s = readState(rig.stateFile, rig.alerts);
    return s.whole && s.off >= size;
  });
  // keys.json is written when the key store changes; the key that was
  // issued while the folder was full lives in memory until then.
  r.add(std::string("space back: state.json ") + (caughtUp ? "caught up" : "did NOT catch up") +
        ", keys.json " +
        (readKeys(rig.keysFile).ids.empty() ? "not yet (written at the next key change)"
                                            : "written"));
  EXPECT_TRUE(caughtUp);
  int enrollments = rig.fr.enrollments();
  rig.agent->stop();
  rig.startAgent();
  EXPECT_TRUE(waitFor(10s, [&] {
    return fileSize(guard.at + "/machine-id") == 32 && readKeys(rig.keysFile).ids.size() == 1;
  }));
  bad = 0;
  r.add("restart: " + std::to_string(rig.fr.enrollments() - enrollments) + " enrollment(s), " +
        leftovers(guard.at, bad));
  EXPECT_EQ(bad, 0);

  // Full under a running agent, then read-only.
  struct step {
    const char* name;
    std::function<void()> fault;
  } steps[] = {
      {"full", [&] { space.fill(); }},
      {"read-only",
       [&] {
         space.free();
         EXPECT_EQ(::mount(nullptr, guard.at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
             << std::strerror(errno);
       }},
  };
  for (step& s : steps) {
    size_t before = rig.delivered().seen.size();
    s.fault();
    stateView atStart = readState(rig.stateFile, rig.alerts);
    std::this_thread::sleep_for(phase);
    stateView atEnd = readState(rig.stateFile, rig.alerts);
    size_t during = rig.delivered().seen.size() - before;
    bad = 0;
    r.add(std::string(s.name) + " " + fmt(std::chrono::duration<double>(phase).count(), 0) +
          " s: delivered " + std::to_string(during) + " lines, state.json " +
          (atEnd.whole && atEnd.off == atStart.off ? "kept" : "CHANGED") + ", left " +
          leftovers(guard.at, bad));
    EXPECT_GT(during, 100u) << s.name;
    EXPECT_TRUE(atEnd.whole) << s.name;
    EXPECT_EQ(atEnd.off, atStart.off) << s.name;
    EXPECT_EQ(bad, 0) << s.name;
    EXPECT_TRUE(rig.agent->alive()) << rig.agent->how();
  }

  EXPECT_EQ(::mount(nullptr, guard.at.c_str(), nullptr, MS_REMOUNT, nullptr), 0)
      << std::strerror(errno);
  int64_t missing = -1;
  bool all = rig.drain(60s, missing);
  int64_t finalSize = fileSize(rig.alerts);
  caughtUp = waitFor(20s, [&] { return readState(rig.stateFile, rig.alerts).off == finalSize; });
  delivery d = rig.delivered();
  r.add("writable again: state " + std::string(caughtUp ? "caught up" : "did NOT catch up") +
        "; written " + std::to_string(rig.sens->written()) + ", missing " +
        std::to_string(missing) + ", duplicates " + std::to_string(d.duplicates()));
  {
    std::lock_guard lk(rig.watch.mu);
    r.add("torn reads " + std::to_string(rig.watch.tornKeys + rig.watch.tornState) +
          ", state.json absent " + std::to_string(rig.watch.stateMissing) + ", offset back " +
          std::to_string(rig.watch.offWentBack) + " in " + std::to_string(rig.watch.looks) +
          " looks");
    EXPECT_EQ(rig.watch.tornKeys, 0);
    EXPECT_EQ(rig.watch.tornState, 0);
    EXPECT_EQ(rig.watch.stateMissing, 0);
    EXPECT_EQ(rig.watch.offWentBack, 0);
  }
  EXPECT_TRUE(all);
  EXPECT_EQ(missing, 0);
  EXPECT_TRUE(caughtUp);
}

}  // namespace
}  // namespace faults
