// The kept-connection limits: how their environment values read, and how a
// connection's quota runs out.
#include "agent/relay/keep_limits.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace de::relay {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(KeepLimits, RequestCountValues) {
  struct {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"100", true, 100},       {"0", true, 0},
      {"1", true, 1},           {" 7 ", true, 7},
      {"007", true, 7},         {"1000000000", true, 1000000000},
      {"1000000001", false, 0}, {"99999999999999999999999", false, 0},
      {"", false, 0},           {" ", false, 0},
      {"-1", false, 0},         {"+5", false, 0},
      {"1.5", false, 0},        {"1e3", false, 0},
      {"0x10", false, 0},       {"10 requests", false, 0},
      {"1 2", false, 0},        {"\xef\xbc\x95", false, 0},  // a full-width digit
  };
  for (const auto& c : cases) {
    uint32_t out = 4242;
    EXPECT_EQ(parseMaxRequests(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
}

TEST(KeepLimits, AgeValues) {
  struct {
    const char* text;
    bool ok;
    milliseconds value;
  } cases[] = {
      {"120", true, seconds(120)},
      {"0", true, milliseconds(0)},
      {"0.0", true, milliseconds(0)},
      {"10.5", true, milliseconds(10500)},
      {"0.25", true, milliseconds(250)},
      {"1.0009", true, milliseconds(1000)},  // past milliseconds counts nothing
      {"0.001", true, milliseconds(1)},
      {"0.0019", true, milliseconds(1)},
      {"0.0000", true, milliseconds(0)},
      {"00.000000", true, milliseconds(0)},
      // Above zero but under a millisecond: would read as no limit at all.
      {"0.0001", false, {}},
      {"0.0009", false, {}},
      {" 0.0005 ", false, {}},
      {"0.00000000000000000001", false, {}},
      {"\t3600\n", true, seconds(3600)},
      {"1000000000", true, seconds(1000000000)},
      {"1000000001", false, {}},
      {"", false, {}},
      {"-3", false, {}},
      {"1.", false, {}},
      {".5", false, {}},
      {"1e3", false, {}},
      {"2m", false, {}},
      {"1,5", false, {}},
      {"inf", false, {}},
      {"nan", false, {}},
  };
  for (const auto& c : cases) {
    milliseconds out(4242);
    EXPECT_EQ(parseMaxAge(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
}

TEST(KeepLimits, CountRunsOutOnTheLastRequest) {
  const steadyTime t0 = std::chrono::steady_clock::now();
  struct {
    uint32_t maxRequests;
    int requests;
    int last;  // the first request whose reply closes; 0 for none
  } cases[] = {
      {1, 3, 1},
      {3, 5, 3},
      {100, 150, 100},
      {0, 2000, 0},
  };
  for (const auto& c : cases) {
    std::minstd_rand rng(1);
    connQuota q = startQuota({.maxRequests = c.maxRequests, .maxAge = milliseconds(0)}, rng, t0);
    int first = 0;
    for (int i = 1; i <= c.requests && first == 0; ++i) {
      if (lastRequest(q, t0 + seconds(i))) first = i;
    }
    EXPECT_EQ(first, c.last) << c.maxRequests;
  }
}

// Each connection draws its time between half and all of the limit, and a
// fleet that connected at once spreads its reconnections over that span.
TEST(KeepLimits, AgeDrawnPerConnectionAcrossTheUpperHalf) {
  const steadyTime t0 = std::chrono::steady_clock::now();
  const keepLimits limits{.maxRequests = 0, .maxAge = seconds(120)};
  std::minstd_rand rng(7);
  milliseconds least = limits.maxAge, most(0);
  int buckets[4] = {};
  for (int i = 0; i < 4000; ++i) {
    connQuota q = startQuota(limits, rng, t0);
    auto age = std::chrono::duration_cast<milliseconds>(q.retireAt - t0);
    least = std::min(least, age);
    most = std::max(most, age);
    ++buckets[std::min<int64_t>(3, (age - seconds(60)) / seconds(15))];
    // Before its time the connection is kept; from its time on, it is not.
    EXPECT_FALSE(lastRequest(q, q.retireAt - milliseconds(1)));
    EXPECT_TRUE(lastRequest(q, q.retireAt));
  }
  EXPECT_GE(least, seconds(60));
  EXPECT_LE(most, seconds(120));
  for (int b : buckets) EXPECT_GT(b, 800) << "60-120 s in quarters";
}

TEST(KeepLimits, NoTimeLimitWhenTheAgeIsZero) {
  const steadyTime t0 = std::chrono::steady_clock::now();
  std::minstd_rand rng(3);
  connQuota q = startQuota({.maxRequests = 0, .maxAge = milliseconds(0)}, rng, t0);
  EXPECT_FALSE(lastRequest(q, t0 + std::chrono::hours(24 * 365)));
}

}  // namespace
}  // namespace de::relay
