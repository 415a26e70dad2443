// Cost of signing an ingest upload (SHA-256 of the body, HMAC-SHA256 of the
// canonical string, nonce) against its peer: a bare SHA-256 of the same
// 500-line payload, which signing cannot beat. The ratio shows what the
// signature adds on top of the digest it needs anyway.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <chrono>
#include <string>

#include "agent/protocol/exchange.h"

namespace {

// A 500-line ingest body shaped like the agent's: alert objects as JSON strings.
std::string payload() {
  std::string body = R"({"vendor":"rustinel","host":"HOST-01","version":"3.1-go","lines":[)";
  for (int i = 0; i < 500; ++i) {
    if (i) body += ',';
    body +=
        R"("{\"timestamp\":\"2024-03-05T14:07:09Z\",\"rule\":{\"id\":\"R)" + std::to_string(i) +
        R"(\",\"level\":7,\"description\":\"Suspicious PowerShell encoded command\"},\"process\":{\"pid\":4242,\"image\":\"C:\\\\Windows\\\\System32\\\\WindowsPowerShell\\\\v1.0\\\\powershell.exe\"}}")";
  }
  body += R"(],"agent_id":"win-0a1b2c3d"})";
  return body;
}

// Nanoseconds of one bare SHA-256 of body, the peer figure.
double sha256Nanos(const std::string& body) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  constexpr int kRounds = 200;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
    benchmark::DoNotOptimize(d);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         kRounds;
}

void BM_SignIngest(benchmark::State& state) {
  std::string body = payload();
  de::protocol::key k{"key-1", "a-secret-of-some-length-0123456789", 0, "win-0a1b2c3d"};
  double peer = sha256Nanos(body);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    de::protocol::signature s = de::protocol::sign("/api/ingest", body, k);
    benchmark::DoNotOptimize(s);
  }
  double each =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["ratio_to_sha256"] = each / peer;
}
BENCHMARK(BM_SignIngest);

void BM_Sha256Peer(benchmark::State& state) {
  std::string body = payload();
  unsigned char d[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Sha256Peer);

}  // namespace
