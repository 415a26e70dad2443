// What every response action takes and returns. The outcome is what the
// command round logs and reports unchanged: ok is true for a completed action
// and for every simulation, false for refused input and any failure. The
// text is always set.
#pragma once

#include <cstdint>
#include <string>

namespace de::actions {

// The running agent as the actions see it, so that no command ends it or
// moves its program (self_guard.h).
struct selfFacts {
  std::string program;     // the agent's own program file, absolute
  std::string installDir;  // the folder holding it and the service host
  int64_t pid = 0;         // the agent's own process
  int64_t parentPid = 0;   // the process that started it: the service host under the service
};

// What the actions need of the configuration and of the running agent.
struct actionSettings {
  bool enforce = false;  // act on the host; otherwise only say what would be done
  std::string stateDir;  // holds the block list and the quarantine folder
  selfFacts self;
};

struct outcome {
  bool ok = false;
  std::string text;
};

}  // namespace de::actions
