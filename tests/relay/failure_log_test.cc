// The allowance of failure lines per peer, on a clock of the test's own: the
// burst and refill, the cap over all peers, and the fixed table that keeps
// the counts of the peers it lets go.
#include <string>

#include <gtest/gtest.h>

#include "agent/relay/failure_log.h"

using namespace de::relay;
using namespace std::chrono_literals;

namespace {

std::string peer(int i) {
  return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

}  // namespace

TEST(RelayFailureLog, BurstThenRefillAndTheCountComesWithTheNextLine) {
  failureLog g;
  auto t = failureClock::now();
  int written = 0;
  for (int i = 0; i < 25; ++i) written += passLine(g, "10.0.0.1", t).write;
  EXPECT_EQ(written, static_cast<int>(kPeerLineBurst));
  // Half a second gives one line back at two a second; it reports the rest.
  lineVerdict v = passLine(g, "10.0.0.1", t + 500ms);
  EXPECT_TRUE(v.write);
  EXPECT_EQ(v.omitted, 25u - kPeerLineBurst);
  EXPECT_FALSE(passLine(g, "10.0.0.1", t + 500ms).write);
  // Another peer has its own allowance meanwhile.
  EXPECT_TRUE(passLine(g, "10.0.0.2", t + 500ms).write);
  // The one line left out is reported once, then nothing is.
  omittedCount c = takeOmitted(g);
  EXPECT_EQ(c.lines, 1u);
  EXPECT_EQ(c.peers, 1u);
  EXPECT_EQ(c.ip, "10.0.0.1");
  EXPECT_EQ(takeOmitted(g).lines, 0u);
}

TEST(RelayFailureLog, ManyPeersShareOneCapAndAFixedTable) {
  failureLog g;
  auto t = failureClock::now();
  // Each new address brings a burst of its own, but all together are capped.
  int written = 0, sent = 0;
  for (int i = 0; i < 1000; ++i) {
    for (int k = 0; k < 3; ++k, ++sent) written += passLine(g, peer(i), t).write;
  }
  EXPECT_EQ(written, static_cast<int>(kAllLineBurst));
  // The table never grows past its size, and the counts of the peers it let
  // go are kept: every line is written or counted.
  EXPECT_EQ(g.used, kFailurePeers);
  omittedCount c = takeOmitted(g);
  EXPECT_EQ(c.lines + static_cast<uint64_t>(written), static_cast<uint64_t>(sent));
  EXPECT_EQ(c.peers, 1000u - 33u);  // all but the 33 written whole
  EXPECT_EQ(c.ip, "");
  // Time refills the shared cap too.
  EXPECT_TRUE(passLine(g, peer(5000), t + 1s).write);
}
