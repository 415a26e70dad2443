// The pause before the agent starts again: doubling after quick exits up to
// a minute, and back to one second after a good run.

#include "agent/service-host/restart_pacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace de::service {
namespace {

struct pacingCase {
  const char* name;
  std::vector<int64_t> runsMs;    // how long each run lasted
  std::vector<int64_t> pausesMs;  // the pause expected after each
};

TEST(RestartPacing, PausesFollowTheRuns) {
  const int64_t quick = 2000, steady = kSteadyRunMs, almost = kSteadyRunMs - 1;
  const pacingCase cases[] = {
      {"quick exits double up to a minute",
       {quick, quick, quick, quick, quick, quick, quick, quick, quick},
       {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}},
      {"a good run starts over at one second",
       {quick, quick, quick, steady, quick, quick},
       {1000, 2000, 4000, 1000, 2000, 4000}},
      {"a run just short of a good one keeps growing",
       {quick, quick, almost, almost},
       {1000, 2000, 4000, 8000}},
      {"a good run after the ceiling",
       {0, 0, 0, 0, 0, 0, 0, 0, steady},
       {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 1000}},
      {"the first exit after a good first run", {steady, steady}, {1000, 1000}},
  };
  for (const pacingCase& c : cases) {
    restartPacing pacing;
    std::vector<int64_t> got;
    for (int64_t ran : c.runsMs) got.push_back(pauseAfterRun(pacing, ran));
    EXPECT_EQ(got, c.pausesMs) << c.name;
  }
}

}  // namespace
}  // namespace de::service
