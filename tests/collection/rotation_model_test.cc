// The rotation model against the agent's own pass in this process: its read
// state and state.json in a temporary folder, and a delivery that accepts or
// refuses and keeps what it was given. It runs for DE_MODEL_SECONDS (30 by
// default), from DE_MODEL_SEED when set; a failure prints the seed and the
// shrunk sequence as a row of rotation_habits.h.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

#include "agent/collection/tail.h"
#include "central/central_harness.h"
#include "collection/rotation_model.h"
#include "support/temp_dir.h"

namespace de::collection {
namespace {

using testing::model::world;

// The agent under test, in this process or as the built program.
struct agentUnderTest {
  std::string stateDir;
  sourceCfg src;
  bool refusing = false;
  std::function<void()> start;               // (re)start: state reloaded from state.json
  std::function<void()> pass;                // one collection pass
  std::function<std::vector<std::string>()> sent;  // every line the server took, in order
  bool countsListings = true;                // folder listings are seen in this process
  std::shared_ptr<void> keep;                // what the binding runs on, for the sequence
};

// The agent's own pass in this process: its read state as the cycle holds
// it, and a delivery that accepts or refuses and keeps what it was given.
struct inProcessAgent {
  readState reads;
  std::unique_ptr<sourceActivity> activity;
  std::unique_ptr<passBuffers> buf;
  std::vector<std::string> lines;

  void bind(agentUnderTest& a) {
    a.start = [this, &a] {
      reads = openReadState(a.stateDir, {a.src});
      activity = std::make_unique<sourceActivity>();
      buf = std::make_unique<passBuffers>();
    };
    a.pass = [this, &a] {
      collect(reads, *activity, *buf, a.src,
              [this, &a](const sourceCfg&, const std::vector<std::string_view>& batch) {
                if (batch.empty()) return error{};
                if (a.refusing) return error::of("500 Internal Server Error");
                for (std::string_view l : batch) lines.emplace_back(l);
                return error{};
              });
    };
    a.sent = [this] { return lines; };
  }
};

// The built program, one --once cycle a pass, against the reference server
// on 127.0.0.1; a refusing server is a port nothing listens on.
struct programAgent {
  testing::tempDir dir;
  testing::runningCentral central{{"--token", "nydo_test_token_abcdef"}};

  static void bind(agentUnderTest& a) {
    auto self = std::make_shared<programAgent>();
    a.keep = self;
    a.countsListings = false;
    a.start = [] {};
    a.pass = [p = self.get(), &a] {
      const std::string server =
          a.refusing ? "http://127.0.0.1:1" : "http://127.0.0.1:" + std::to_string(p->central.port());
      const std::string cfg = p->dir / "agent.json";
      testing::writeText(cfg, "{\"server\":\"" + server + "\",\"interval\":5,\"state\":\"" +
                                  a.stateDir + "\",\"sources\":[{\"vendor\":\"wazuh\",\"path\":\"" +
                                  a.src.Path + "\",\"token\":\"" + a.src.Token + "\"}]}");
      const std::string log = p->dir / "agent.log";
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
          ::dup2(fd, 1);
          ::dup2(fd, 2);
        }
        ::execl(DE_BINARY, DE_BINARY, "--config", cfg.c_str(), "--once", (char*)nullptr);
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
    };
    a.sent = [p = self.get()] {
      std::vector<std::string> out;
      for (auto& r : testing::query(p->central.db(), "SELECT line FROM alerts ORDER BY id")) {
        out.push_back(r[0]);
      }
      return out;
    };
  }
};

// Figures of a run, for the report at its end.
struct runFigures {
  uint64_t sequences = 0, operations = 0, passes = 0, quietPasses = 0;
};

// One sequence: a fresh folder and agent, the commands, then the server
// accepting and two passes, and the oracle's verdict.
void oneSequence(runFigures& figures, std::string& row, uint64_t seed,
                 const std::function<void(agentUnderTest&)>& bind, int maxCommands,
                 std::chrono::steady_clock::time_point giveUp) {
  // Shrinking a failure runs until no smaller sequence fails; past its time
  // every sequence counts as passing, and the smallest failing one so far
  // is the row.
  if (std::chrono::steady_clock::now() > giveUp) return;
  testing::model::modelState m0;
  m0.glob = *rc::gen::inRange(0, int(testing::model::globs().size()));
  m0.header = *rc::gen::arbitrary<bool>();
  auto cmds = *testing::model::commands(m0);
  if (int(cmds.size()) > maxCommands) cmds.resize(maxCommands);

  testing::tempDir dir;
  const std::string logs = dir / "logs";
  std::filesystem::create_directories(logs);
  agentUnderTest agent;
  agent.stateDir = dir / "state";
  std::filesystem::create_directories(agent.stateDir);
  agent.src.Vendor = "wazuh";
  agent.src.Path = logs + "/" + testing::model::globs()[m0.glob];
  agent.src.Token = "nydo_test_token_abcdef";
  bind(agent);
  agent.start();

  world w;
  w.glob = m0.glob;
  w.r.dir = logs;
  w.r.header = m0.header;
  w.sent = agent.sent;
  w.startsEachPass = !agent.countsListings;
  // What the glob lists by itself each pass: the pass may list no more
  // when nothing moved.
  const uint64_t before = platform::folderListings.load();
  expandGlob(agent.src.Path);
  const uint64_t globListings = platform::folderListings.load() - before;
  auto pass = [&] {
    w.beforePass();
    const uint64_t at = platform::folderListings.load();
    agent.pass();
    w.afterPass(agent.countsListings ? platform::folderListings.load() - at : 0, globListings);
  };
  w.r.pass = pass;
  w.r.restart = [&agent] { agent.start(); };
  w.r.refuse = [&agent](bool refuse) { agent.refusing = refuse; };
  w.r.ownByOther = [](const std::string& path) {
    if (::chown(path.c_str(), 65534, 65534) != 0) std::perror("chown");
  };
  w.r.crash = [&] {
    // Killed after the server took this pass's batches, before state.json
    // was written: the next start reads the state the pass began with.
    const std::string state = statePath(agent.stateDir);
    const bool had = std::filesystem::exists(state);
    const std::string old = testing::readText(state);
    const std::vector<std::string> sentBefore = agent.sent();
    pass();
    std::map<int64_t, int> was;
    for (const std::string& l : sentBefore) {
      if (l.rfind("{\"seq\":", 0) == 0) was[std::atoll(l.c_str() + 7)]++;
    }
    for (const std::string& l : agent.sent()) {
      if (l.rfind("{\"seq\":", 0) != 0) continue;
      const int64_t s = std::atoll(l.c_str() + 7);
      if (was[s]-- > 0) continue;
      w.extra[s]++;
      w.r.twice.insert(s);
    }
    if (had) {
      testing::writeText(state, old);
    } else {
      std::filesystem::remove(state);
    }
    agent.start();
  };

  rc::state::runAll(cmds, m0, w);
  if (w.refusing) {
    w.refusing = false;
    w.r.refuse(false);
    w.note("r.refuse(false);");
  }
  for (int i = 0; i < 2; i++) {
    w.r.pass();
    w.note("r.pass();");
  }
  w.settle();
  figures.sequences++;
  figures.operations += cmds.size();
  figures.passes += w.passes;
  figures.quietPasses += w.quietPasses;
  if (!w.failure.empty()) {
    row = testing::model::habitRow(w, m0.header, seed);
    RC_FAIL(w.failure);
  }
}

// Standard output, where the pass logs, silenced while the model runs.
struct quietStdout {
  int saved = ::dup(1);
  quietStdout() {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~quietStdout() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
};

double setting(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

// Runs sequences for the seconds a setting names; false and the row on a failure.
void runModel(const char* secondsSetting, double seconds, int maxCommands,
              const std::function<void(agentUnderTest&)>& bind) {
  seconds = setting(secondsSetting, seconds);
  uint64_t seed = uint64_t(setting("DE_MODEL_SEED", 0));
  if (seed == 0) seed = std::random_device{}() | (uint64_t(std::random_device{}()) << 32);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(int64_t(seconds * 1000));
  const auto giveUp = deadline + std::chrono::milliseconds(int64_t(seconds * 250) + 5000);
  runFigures figures;
  std::string row;
  std::string failure;
  uint64_t failedSeed = 0;
  std::string firstRow;
  int rounds = 0, failures = 0;
  const bool keepGoing = setting("DE_MODEL_KEEP_GOING", 0) != 0;
  {
    quietStdout quiet;
    do {
      rc::detail::TestParams params;
      params.seed = seed + rounds;
      params.maxSuccess = 10;
      params.maxSize = 60;
      rc::detail::TestMetadata meta;
      meta.id = "RotationModel";
      const auto result = rc::detail::checkTestable(
          [&] { oneSequence(figures, row, params.seed, bind, maxCommands, giveUp); }, meta,
          params);
      rounds++;
      if (result.template is<rc::detail::FailureResult>()) {
        failures++;
        if (failure.empty()) {
          failure = result.template get<rc::detail::FailureResult>().description;
          failedSeed = params.seed;
          firstRow = row;
        }
        // The long form goes on to find the next one; each is printed.
        std::fprintf(stderr, "DE_MODEL_SEED=%llu:\n%s\n", (unsigned long long)params.seed,
                     row.c_str());
        if (!keepGoing) break;
      }
    } while (std::chrono::steady_clock::now() < deadline);
  }
  std::printf("rotation model: %llu sequences, %llu operations, %llu passes (%llu quiet) in %d "
              "rounds from DE_MODEL_SEED=%llu; %d failing\n",
              (unsigned long long)figures.sequences, (unsigned long long)figures.operations,
              (unsigned long long)figures.passes, (unsigned long long)figures.quietPasses, rounds,
              (unsigned long long)seed, failures);
  EXPECT_TRUE(failure.empty()) << "DE_MODEL_SEED=" << failedSeed << ": " << failure
                               << "\nthe shrunk sequence, as a row of rotation_habits.h:\n"
                               << firstRow;
  EXPECT_GT(figures.sequences, 0u);
}

TEST(RotationModel, EverySequenceKeepsEachPromise) {
  runModel("DE_MODEL_SECONDS", 30, 1000, [](agentUnderTest& a) {
    auto self = std::make_shared<inProcessAgent>();
    a.keep = self;
    self->bind(a);
  });
}

TEST(RotationModel, SequencesThroughTheBuiltProgram) {
  runModel("DE_MODEL_PROGRAM_SECONDS", 12, 25, programAgent::bind);
}

}  // namespace
}  // namespace de::collection
