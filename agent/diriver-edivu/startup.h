// What the program does once its command line and configuration are read:
// end at once with a message, serve as the site relay, or run the agent.
//
// All checks happen here, before anything touches the state folder, so
// that main only carries out the decision.
#pragma once

#include <string>
#include <string_view>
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

  // agent: the merged configuration and whether to stop after one cycle.
  config cfg;
  bool once = false;
};

// argv[0] is the program path as invoked; defaultState is the `state`
// option's default.
startPlan planStart(const std::vector<std::string>& argv, const std::string& defaultState);

// Applies the options to a configuration from the file or from the single
// source: interval and state fill in what is missing, insecure and enforce
// can only switch on, and the server loses its trailing '/'.
void mergeOptions(config& cfg, const options& opts);

// The text without any trailing '/'.
std::string trimTrailingSlashes(std::string_view s);

extern const char kAgentUsage[];
extern const char kRelayUsage[];

}  // namespace de
