// Line selection throughput: lines per second through wantedLines on a chunk
// of realistic sensor alerts (about 400 bytes each), as the collection pass
// hands it over: read from a file buffer with padding after it.
//
//   build/lines_bench --benchmark_counters_tabular=true
//
// items_per_second is alert lines per second on one core; the target is at
// least 1,000,000 with a rule.level filter.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "agent/collection/lines.h"
#include "agent/json/value.h"

namespace {

const char* kAgents[] = {"WS-FIN-014", "WS-DEV-203", "SRV-DC-01", "LAPTOP-7QK2M"};
const char* kDescs[] = {
    "Windows Logon Success",
    "Multiple Windows Logon Failures",
    "PowerShell execution policy bypass detected",
    "Suspicious process created from Office application",
    "Registry Run key modified for persistence",
};

// A wazuh-like alert with nested rule, agent, decoder and data members.
std::string wazuhAlert(std::mt19937& rng, int i) {
  int level = int(rng() % 16);
  char buf[1024];
  std::snprintf(
      buf, sizeof buf,
      "{\"timestamp\":\"2024-03-05T14:07:%02d.%03d+0000\",\"rule\":{\"level\":%d,"
      "\"description\":\"%s\",\"id\":\"%d\",\"firedtimes\":%d,"
      "\"groups\":[\"windows\",\"authentication_success\"]},"
      "\"agent\":{\"id\":\"%03d\",\"name\":\"%s\",\"ip\":\"10.20.%d.%d\"},"
      "\"id\":\"17096479%05d.%d\","
      "\"decoder\":{\"name\":\"windows_eventchannel\"},\"data\":{\"win\":{\"system\":"
      "{\"eventID\":\"4624\",\"computer\":\"%s.corp.local\"}}},\"location\":\"EventChannel\"}",
      i % 60, i % 1000, level, kDescs[i % 5], 60100 + int(rng() % 900), int(rng() % 50),
      int(rng() % 100), kAgents[i % 4], int(rng() % 255), int(rng() % 255), i % 100000, i,
      kAgents[i % 4]);
  return buf;
}

// A rustinel-like alert: flat keys with dots, as some sensors write them.
std::string rustinelAlert(std::mt19937& rng, int i) {
  int level = int(rng() % 16);
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "{\"ts\":1709647629.%03d,\"rule.level\":%d,\"rule.name\":\"%s\","
                "\"host\":\"%s\",\"process\":{\"pid\":%d,\"ppid\":%d,\"image\":"
                "\"C:\\\\Windows\\\\System32\\\\WindowsPowerShell\\\\v1.0\\\\powershell.exe\","
                "\"cmdline\":\"powershell.exe -NoProfile -ExecutionPolicy Bypass -File "
                "C:\\\\Users\\\\Public\\\\update.ps1\",\"user\":\"CORP\\\\svc_backup\"},"
                "\"sha256\":\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\","
                "\"tags\":[\"execution\",\"T1059.001\"]}",
                i % 1000, level, kDescs[i % 5], kAgents[i % 4], 1000 + int(rng() % 60000),
                900 + int(rng() % 100));
  return buf;
}

struct corpus {
  std::string chunk;
  size_t lines = 0;
};

// About 8 MiB of alerts, as one full chunk of a pass, with its padding.
corpus chunkOf(bool wazuh) {
  std::mt19937 rng(42);
  corpus c;
  while (c.chunk.size() < (8u << 20) - 1024) {
    c.chunk += wazuh ? wazuhAlert(rng, int(c.lines)) : rustinelAlert(rng, int(c.lines));
    c.chunk += c.lines % 50 == 49 ? "\r\n" : "\n";
    c.lines++;
  }
  c.chunk.reserve(c.chunk.size() + de::json::kPadding);
  return c;
}

const corpus& wazuhChunk() {
  static const corpus c = chunkOf(true);
  return c;
}
const corpus& rustinelChunk() {
  static const corpus c = chunkOf(false);
  return c;
}

de::sourceCfg filtered(const char* field, const char* regex) {
  de::sourceCfg s;
  s.Match = de::matchCfg{field, regex};
  s.re = std::make_shared<RE2>(regex);
  return s;
}

void run(benchmark::State& state, const corpus& c, const de::sourceCfg& src) {
  const std::string& chunk = c.chunk;
  const size_t lines = c.lines;
  de::collection::lineScratch scratch;
  std::vector<std::string_view> out;
  size_t selected = 0;
  for (auto _ : state) {
    de::collection::wantedLines(chunk, src, scratch, out, true);
    selected = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * lines));
  state.SetBytesProcessed(int64_t(state.iterations() * chunk.size()));
  state.counters["avg_line_bytes"] = double(chunk.size()) / double(lines);
  state.counters["selected"] = double(selected);
  // Ratio to the target of one million lines per second on one core.
  state.counters["x_target"] =
      benchmark::Counter(double(state.iterations() * lines) / 1e6, benchmark::Counter::kIsRate);
}

void BM_WazuhRuleLevelFilter(benchmark::State& state) {
  run(state, wazuhChunk(), filtered("rule.level", "^1[0-5]$"));
}
BENCHMARK(BM_WazuhRuleLevelFilter)->Unit(benchmark::kMillisecond);

void BM_RustinelFlatRuleLevelFilter(benchmark::State& state) {
  run(state, rustinelChunk(), filtered("rule.level", "^1[0-5]$"));
}
BENCHMARK(BM_RustinelFlatRuleLevelFilter)->Unit(benchmark::kMillisecond);

void BM_WazuhStringFieldFilter(benchmark::State& state) {
  run(state, wazuhChunk(), filtered("agent.name", "^WS-"));
}
BENCHMARK(BM_WazuhStringFieldFilter)->Unit(benchmark::kMillisecond);

// The floor: splitting and trimming alone, no filter.
void BM_WazuhNoFilter(benchmark::State& state) {
  run(state, wazuhChunk(), de::sourceCfg{});
}
BENCHMARK(BM_WazuhNoFilter)->Unit(benchmark::kMillisecond);

}  // namespace
