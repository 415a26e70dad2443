// What each half of the process facility (process_posix.cc,
// process_windows.cc) gives the portable part in process.cc, which checks
// the arguments and finds the program before either half starts it.
#pragma once

#include <string>
#include <vector>

#include "agent/platform/process.h"

namespace de::platform {

// Starts the program found at `path` (`program` as the caller named it,
// arguments already checked) and captures its output as runProgram says.
runResult runFound(const std::string& program, const std::string& path,
                   const std::vector<std::string>& args, const runOptions& opts);

// The system's own text for an invalid argument.
std::string invalidArgumentText();

}  // namespace de::platform
