#include "agent/platform/file_limit.h"

namespace de::platform {

// Windows has no per-process limit on sockets to raise.
void raiseOpenFileLimit() {}

}  // namespace de::platform
