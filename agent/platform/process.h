// Running a program found on PATH with an argument list and no shell.
// process_posix.cc implements it with fork/exec in a new process group;
// process_windows.cc joins the arguments with the standard quoting rules and
// runs the child in a job object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/common/error.h"

namespace de::platform {

struct runOptions {
  bool mergeStderr = false;  // capture stderr into the same stream, in write order
  int64_t timeoutMs = 0;     // 0: no deadline; at the deadline the whole group is killed
};

struct runResult {
  error err;              // start failure ("... executable file not found ...") or "exit status N"
  std::string output;     // raw captured bytes
  bool timedOut = false;  // the deadline passed
  int exitCode = -1;
};

runResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const runOptions& opts);

}  // namespace de::platform
