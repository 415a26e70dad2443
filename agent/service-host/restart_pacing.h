// How long the service host waits before starting the agent again after it
// ended: 1 s after the first exit, doubling at each quick exit up to 60 s, and
// back to 1 s once the agent had run well for a while. A crash loop then costs
// one start a minute, while a single crash after days of work is mended at once.
#pragma once

#include <cstdint>

namespace de::service {

inline constexpr int64_t kFirstPauseMs = 1000;
inline constexpr int64_t kLongestPauseMs = 60 * 1000;
// A run at least this long counts as a good one and resets the pause.
inline constexpr int64_t kSteadyRunMs = 5 * 60 * 1000;

struct restartPacing {
  int64_t nextMs = kFirstPauseMs;  // the pause the next quick exit gets
};

// The pause before the next start after a run that lasted ranMs, and the
// pacing moved on for the exit after that.
int64_t pauseAfterRun(restartPacing& pacing, int64_t ranMs);

}  // namespace de::service
