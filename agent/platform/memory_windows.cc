// Keeping the agent's resident set small between cycles: the CRT heap hands
// freed memory back and the working set is trimmed to what the next cycle
// touches again.
#include <malloc.h>
#include <windows.h>

#include "agent/platform/platform.h"

namespace de::platform {

void tuneMemory() {}

void releaseMemory() {
  _heapmin();
}

void trimWorkingSet() {
  SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

}  // namespace de::platform
