#include "agent/service-host/restart_pacing.h"

#include <algorithm>

namespace de::service {

int64_t pauseAfterRun(restartPacing& pacing, int64_t ranMs) {
  if (ranMs >= kSteadyRunMs) pacing.nextMs = kFirstPauseMs;
  int64_t pause = pacing.nextMs;
  pacing.nextMs = std::min(pacing.nextMs * 2, kLongestPauseMs);
  return pause;
}

}  // namespace de::service
