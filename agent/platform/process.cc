// The portable part of running a program: the checks that come before
// either platform's half starts anything.
#include <algorithm>

#include "agent/common/text.h"
#include "agent/platform/process.h"
#include "agent/platform/process_start.h"

namespace de::platform {

error checkArguments(const std::string& program, const std::vector<std::string>& args) {
  if (hasNul(program) ||
      std::any_of(args.begin(), args.end(), [](const std::string& a) { return hasNul(a); })) {
    return error::of("fork/exec " + program + ": " + invalidArgumentText());
  }
  return {};
}

runResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const runOptions& opts) {
  runResult res;
  if (error err = checkArguments(program, args); !err.ok()) {
    res.err = err;
    return res;
  }
  std::string path;
  if (error err = lookPath(program, path); !err.ok()) {
    res.err = err;
    return res;
  }
  return runFound(program, path, args, opts);
}

}  // namespace de::platform
