// What the program does once its command line and configuration are read:
// end at once with a message, serve as the site relay, or run the agent.
//
// All checks happen here, before anything touches the state folder, so
// that main only carries out the decision.
#pragma once

#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/diriver-edivu/options.h"

namespace de {

// What the process does next.
enum class startMode {
  endNow,      // write stderrText and end with status
  serveRelay,  // serve as the site relay
  runAgent,    // run agent mode
};

struct startPlan {
  startMode mode = startMode::endNow;

  // exit: the process status, and what goes to standard error first.
  int status = 0;
  std::string stderrText;

  // relay: the central URL without trailing '/', the listen address, and
  // whether certificate checks are skipped.
  std::string central;
  std::string listen;
  bool insecure = false;

  // agent: the finished configuration and whether to stop after one cycle.
  config cfg;
  bool once = false;
};

// argv[0] is the program path as invoked; defaultState is the `state`
// option's default.
startPlan planStart(const std::vector<std::string>& argv, const std::string& defaultState);

extern const char kAgentUsage[];
extern const char kRelayUsage[];

}  // namespace de
