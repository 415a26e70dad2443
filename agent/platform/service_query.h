// What the service manager says about a service: whether it is installed,
// its state, its process and since when that process runs. Read-only: the
// query asks for nothing but status rights, so an administrator's script
// (or a plain user, where the system allows it) can ask without changing
// anything. service_query_windows.cc asks the Windows service manager;
// service_query_posix.cc reports that there is none.
#pragma once

#include <cstdint>
#include <string>

#include "agent/common/error.h"

namespace de::platform {

enum class serviceRun {
  notInstalled,
  stopped,
  startPending,
  stopPending,
  running,
  continuePending,
  pausePending,
  paused,
};

struct serviceFacts {
  serviceRun state = serviceRun::notInstalled;
  uint32_t pid = 0;   // the service's process while it has one, else 0
  int64_t since = 0;  // Unix seconds at which that process started; 0 unknown
};

// The service's facts. A service that does not exist is not an error: it
// reads as notInstalled. The error is for a manager that cannot be asked
// (none on this system, or access refused).
error queryService(const std::string& name, serviceFacts& out);

}  // namespace de::platform
