// Encoding an ingest-like payload: 500 alert lines of ~400 bytes as JSON
// strings. Every upload goes through this before it is signed.
#include <benchmark/benchmark.h>

#include "agent/json/writer.h"
#include "bench/alerts.h"

static void BM_EncodeIngestPayload(benchmark::State& state) {
  auto lines = de::bench::sampleAlerts(500);
  size_t inBytes = 0;
  for (auto& l : lines) inBytes += l.size();
  std::string out;
  for (auto _ : state) {
    out.clear();
    de::json::objectWriter w(out);
    w.str("agent_id", "win-1a2b3c4d");
    w.str("host", "WS-FIN-01");
    std::string& arr = w.key("lines");
    arr += '[';
    for (size_t i = 0; i < lines.size(); i++) {
      if (i) arr += ',';
      de::json::writeString(arr, lines[i]);
    }
    arr += ']';
    w.str("vendor", "wazuh");
    w.close();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * inBytes));
  state.counters["payload_bytes"] = double(out.size());
}
BENCHMARK(BM_EncodeIngestPayload);
