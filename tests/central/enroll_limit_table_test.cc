// The enrollment limiter's table of peer networks stays within its bound
// whoever fills it: buckets that filled up again are forgotten, and while
// every bucket is still draining, networks not in the table share one.
#include <gtest/gtest.h>

#include "tools/central/enroll_limit.h"

namespace de::central {
namespace {

TEST(EnrollLimitTable, PeersBeyondTheBoundShareOneBucket) {
  struct step {
    double at;
    const char* peer;
    bool taken;
    size_t tableSize;  // after the step
  };
  // Two at once, one more a second; room for three networks.
  const step steps[] = {
      {0, "10.0.0.1", true, 1},
      {0, "10.0.0.2", true, 2},
      {0, "10.0.0.3", true, 3},
      {0, "10.0.0.3", true, 3},
      {0, "10.0.0.3", false, 3},
      // The table is full and every bucket in it still draining: newcomers
      // share the overflow bucket, two enrollments between them.
      {0.1, "10.0.0.4", true, 3},
      {0.1, "10.0.0.5", true, 3},
      {0.1, "10.0.0.6", false, 3},
      {0.1, "10.0.0.4", false, 3},
      // Those in the table keep their own buckets.
      {0.1, "10.0.0.1", true, 3},
      {0.1, "10.0.0.1", false, 3},
      // Three seconds on, every bucket is full again and worth forgetting:
      // a newcomer gets a bucket of its own.
      {3.1, "10.0.0.7", true, 1},
      {3.1, "10.0.0.7", true, 1},
      {3.1, "10.0.0.7", false, 1},
  };
  enrollLimits l;
  l.perToken = {0, 0};
  l.perPeer = {2, 3600};
  l.maxPeers = 3;
  for (const step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at) + " " + s.peer);
    double wait = 0;
    EXPECT_EQ(takeEnrollment(l, "t", s.peer, s.at, wait), s.taken);
    EXPECT_EQ(l.peers.size(), s.tableSize);
    if (!s.taken) {
      EXPECT_GT(wait, 0);
      EXPECT_LE(wait, 1);
    }
  }
}

TEST(EnrollLimitTable, WaitIsUntilBothBucketsHaveOne) {
  enrollLimits l;
  l.perToken = {1, 1800};  // one every two seconds
  l.perPeer = {1, 3600};   // one a second
  double wait = 0;
  ASSERT_TRUE(takeEnrollment(l, "t", "p", 100, wait));
  EXPECT_FALSE(takeEnrollment(l, "t", "p", 100.5, wait));
  EXPECT_DOUBLE_EQ(wait, 1.5);
  // The clock set back refills nothing and takes nothing.
  EXPECT_FALSE(takeEnrollment(l, "t", "p", 50, wait));
  EXPECT_TRUE(takeEnrollment(l, "t", "p", 102, wait));
}

}  // namespace
}  // namespace de::central
