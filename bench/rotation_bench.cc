// The cost of a collection pass in a large alert folder: one alert file
// named exactly by the glob, beside 100,000 other files, with nothing new.
//
//   build/rotation_bench [--benchmark_min_time=2]
//
// quiet: passes in which nothing moved. quiet_after_loss: the same passes
// after the table got a record whose file it had lost (a record of the alert
// file under a second name, a hard link, as a move by link and unlink leaves
// it; and a record of a deleted file): the pass that finds them settles them
// once, and the passes after it must cost what quiet ones do. settle_loss:
// that one pass, each time with the two records put back. Each run prints
// the time and the folders listed per pass (the glob names the file
// exactly, so it lists none itself); the last line
// gives the ratio of the quiet passes after a loss to the quiet ones.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/collection/read_state.h"
#include "agent/collection/rotation.h"
#include "agent/collection/tail.h"
#include "agent/platform/folder_listings.h"

namespace {

namespace fs = std::filesystem;
using namespace de;
using namespace de::collection;

constexpr int kOtherFiles = 100000;

// The folder, made once for every run.
const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "de-rotation-bench";
    fs::remove_all(d);
    fs::create_directories(d / "logs");
    for (int i = 0; i < kOtherFiles; i++) {
      char name[32];
      std::snprintf(name, sizeof name, "other-%06d.log", i);
      std::ofstream(d / "logs" / name) << "{\"other\":" << i << "}\n";
    }
    std::ofstream out(d / "logs" / "alerts.json");
    for (int i = 0; i < 20; i++)
      out << "{\"seq\":" << i << ",\"pad\":\"" << std::string(200, 'p') << "\"}\n";
    return d;
  }();
  return dir;
}

struct rig {
  sourceCfg src;
  readState reads;
  sourceActivity activity;
  passBuffers buf;
  deliverFn deliver = [](const sourceCfg&, const std::vector<std::string_view>&) {
    return error{};
  };

  explicit rig(const std::string& name) {
    fs::remove_all(folder() / name);
    src.Vendor = "wazuh";
    src.Path = (folder() / "logs" / "alerts.json").string();
    src.Token = "nydo_test_token_abcdef";
    reads = openReadState((folder() / name).string(), {src});
    pass();  // the alert file read to its end
  }
  void pass() { collect(reads, activity, buf, src, deliver); }
  fileTable& table() { return reads.state[sourceKey(src)]; }
  // Two records whose files the table lost: the alert file under a second
  // name, and a file deleted since it was read.
  void loseFiles() {
    const fs::path hard = folder() / "logs" / "alerts.hard";
    if (!fs::exists(hard)) fs::create_hard_link(folder() / "logs" / "alerts.json", hard);
    const std::shared_ptr<fstate> alerts = table()[src.Path];
    table()[hard.string()] = std::make_shared<fstate>(*alerts);
    auto gone = std::make_shared<fstate>(*alerts);
    gone->id = {};
    table()[(folder() / "logs" / "deleted.json").string()] = gone;
  }
};

std::map<std::string, double> perPass;  // run name -> seconds per pass

void report(benchmark::State& st, uint64_t listedBefore) {
  st.counters["listings_per_pass"] =
      benchmark::Counter(double(platform::folderListings.load() - listedBefore) / double(st.iterations()));
}

void quiet(benchmark::State& st) {
  rig r("quiet");
  const uint64_t before = platform::folderListings.load();
  for (auto _ : st) r.pass();
  report(st, before);
}

void quietAfterLoss(benchmark::State& st) {
  rig r("after-loss");
  r.loseFiles();
  r.pass();  // the pass that settles them
  const uint64_t before = platform::folderListings.load();
  for (auto _ : st) r.pass();
  report(st, before);
}

void settleLoss(benchmark::State& st) {
  rig r("settle");
  const uint64_t before = platform::folderListings.load();
  for (auto _ : st) {
    st.PauseTiming();
    r.loseFiles();
    st.ResumeTiming();
    r.pass();
  }
  report(st, before);
}

BENCHMARK(quiet)->Name("quiet")->Unit(benchmark::kMicrosecond);
BENCHMARK(quietAfterLoss)->Name("quiet_after_loss")->Unit(benchmark::kMicrosecond);
BENCHMARK(settleLoss)->Name("settle_loss")->Unit(benchmark::kMillisecond)->Iterations(5);

class ratioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        perPass[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  folder();
  ratioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (perPass.count("quiet") && perPass.count("quiet_after_loss")) {
    std::printf("quiet pass after a loss / quiet pass: %.2f (%d other files in the folder)\n",
                perPass["quiet_after_loss"] / perPass["quiet"], kOtherFiles);
  }
  std::error_code ec;
  fs::remove_all(folder(), ec);
  benchmark::Shutdown();
  return 0;
}
