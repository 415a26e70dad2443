// The service host's work: start the agent, copy everything it prints into
// the rotated log, and start it again when it ends, pausing longer after each
// quick exit; until the service is asked to stop, which ends the agent with
// every process it started.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "agent/platform/supervised.h"

namespace de::service {

struct supervisor {
  std::string agentProgram;  // full path of diriver-edivu.exe
  std::string stateDir;      // where service.conf, agent.json and logs\ live

  // Shared with the thread that asks for the stop.
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  platform::supervisedChild child;  // the running agent, when there is one
};

// Runs until requestStop; returns the service's exit code: 0 after a stop,
// non-zero when the log cannot be written at all.
int superviseAgent(supervisor& sup);
// Ends the running agent and makes superviseAgent return; from any thread.
void requestStop(supervisor& sup);

}  // namespace de::service
