// Running a program found on PATH with an argument list and no shell.
// process.cc checks the arguments and finds the program; process_posix.cc
// starts it with posix_spawn in a new process group; process_windows.cc
// joins the arguments with the standard quoting rules and runs the child in
// a job object.
//
// The child gets the agent's working folder and environment, standard input
// from the null device, and none of the agent's other open files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/common/error.h"

namespace de::platform {

struct runOptions {
  bool mergeStderr = false;  // capture stderr into the same stream, in write order
  int64_t timeoutMs = 0;     // 0: no deadline; at the deadline the whole group is killed
  // 0: keep every byte. Otherwise bytes past this many are still read (so the
  // child never blocks on a full pipe) but dropped.
  size_t maxOutput = 0;
};

struct runResult {
  error err;              // start failure ("... executable file not found ...") or "exit status N"
  std::string output;     // raw captured bytes
  bool timedOut = false;  // the deadline passed
  int exitCode = -1;
};

// With a deadline the call returns soon after it in every case, also when a
// process the program started keeps the output stream open. Without one it
// waits until the program has ended and its output stream is closed.
runResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const runOptions& opts);

// A program name or argument holding a NUL cannot reach the program whole:
// it would end there, and the program would act on what comes before. That
// is refused with this error before anything runs (no error when all is well);
// runProgram gives the same error.
error checkArguments(const std::string& program, const std::vector<std::string>& args);

// Finds a program the way runProgram does: a name with a separator is used as
// given, any other name is searched in the folders of PATH. A match found
// through a relative PATH entry is refused, so that a file in the working
// folder never stands in for a system tool.
error lookPath(const std::string& program, std::string& path);

}  // namespace de::platform
