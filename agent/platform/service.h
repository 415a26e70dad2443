// Running as a Windows service (service_windows.cc): the program hands its
// work to the service manager's dispatcher, which reports the service as
// running while `work` runs and as stopped, with `work`'s result as the
// service's exit code, when it returns. A stop or shutdown request is reported
// as pending and passed to `stop` on the service manager's thread; `stop` must
// make `work` return soon.
#pragma once

#include <functional>
#include <string>

#include "agent/common/error.h"

namespace de::platform {

// Returns once the service has stopped, or an error at once when the process
// was not started by the service manager.
error runService(const std::string& name, std::function<int()> work, std::function<void()> stop);

}  // namespace de::platform
