// Keeping the agent's resident set small between cycles: the CRT heap hands
// freed memory back and the working set is trimmed to what the next cycle
// touches again.
#include <malloc.h>
#include <windows.h>

#include <chrono>

#include "agent/platform/platform.h"

namespace de::platform {

void tuneMemory() {}

void releaseMemory() {
  _heapmin();
  // At most once a minute: trimmed pages come back on the next touch, which a
  // short cycle would pay for every time.
  static std::chrono::steady_clock::time_point last;
  auto now = std::chrono::steady_clock::now();
  if (last.time_since_epoch().count() != 0 && now - last < std::chrono::minutes(1)) return;
  last = now;
  SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

}  // namespace de::platform
