// The bodies being read share one budget, charged for the bytes that have
// arrived and never for the length a head announces, with a share per peer
// network and a pace a body must keep. Heads that promise the largest body
// and go silent, or bodies that stall half way, leave room for every other
// agent's upload and enrollment, directly and through a relay, and are
// dropped soon after they stall.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "central/central_harness.h"
#include "central/enroll_helper.h"
#include "central/raw_conn.h"
#include "central/relay_process.h"

namespace de::testing {
namespace {

using namespace std::chrono_literals;

headerList signedHeaders(const std::string& keyID, const signature& s) {
  return {
      {"X-Nydo-Key", keyID}, {"X-Nydo-Ts", s.ts}, {"X-Nydo-Nonce", s.nonce}, {"X-Nydo-Sig", s.sig}};
}

TEST(CentralBodyBudget, PromisedOrStalledBodiesLeaveRoomForOthers) {
  runningCentral c({"--token", "nydo_demo"});
  runningRelay relay("http://127.0.0.1:" + std::to_string(c.port()));
  issuedKey k = enrollAs(c, "win-budget");
  const uint64_t largest = 64ull << 20;
  struct {
    const char* name;
    int connections;  // from another peer, each announcing the largest body
    uint64_t sent;    // bytes of its body each sends before going silent
    bool viaRelay;    // the agents' requests go through the relay
  } cases[] = {
      {"two silent heads", 2, 0, false},
      {"two silent heads, agents behind a relay", 2, 0, true},
      {"two bodies stalled after 40 MiB", 2, 40ull << 20, false},
  };
  std::vector<std::unique_ptr<rawConn>> stalled;
  int n = 0;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (int i = 0; i < tc.connections; ++i) {
      // A live key id travels in clear; the signature is forged.
      signature forged = signFor(k.key, "/api/ingest", "{}");
      forged.sig = std::string(64, 'a');
      auto conn = std::make_unique<rawConn>(c.port(), "127.0.0.2");
      ASSERT_TRUE(conn->ok());
      ASSERT_TRUE(
          conn->send(head("POST", "/api/ingest", signedHeaders(k.key.id, forged), largest)));
      std::string chunk(1 << 20, ' ');
      // The server may refuse a body beyond the peer's share and close.
      for (uint64_t done = 0; done < tc.sent && conn->send(chunk); done += chunk.size()) {
      }
      stalled.push_back(std::move(conn));
    }
    std::this_thread::sleep_for(300ms);  // the server reads what was sent

    std::string host = "127.0.0.1";
    int port = tc.viaRelay ? relay.port() : c.port();
    std::string batch = R"({"agent_id":"win-budget","lines":["a"],"vendor":"v"})";
    signature s = signFor(k.key, "/api/ingest", batch);
    httpReply up = rawPost(host, port, "/api/ingest", batch, signedHeaders(k.key.id, s));
    EXPECT_EQ(up.status, 200) << up.body;
    httpReply en =
        rawPost(host, port, "/api/agent/enroll", enrollBody("win-n" + std::to_string(++n)),
                {{"Authorization", "Bearer nydo_demo"}});
    EXPECT_EQ(en.status, 200) << en.body;
  }
  // A body that stopped coming is dropped within seconds, not at the end of
  // the time a whole upload may take.
  for (auto& conn : stalled) EXPECT_TRUE(conn->closedWithin(15s));
  EXPECT_EQ(c.post("/health", "").status, 200);
}

}  // namespace
}  // namespace de::testing
