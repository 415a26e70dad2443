// The program's entry: agent mode or site relay, chosen by the options.
#include <string>
#include <vector>

#include "agent/diriver-edivu/startup.h"
#include "agent/diriver-edivu/state_dir.h"
#include "agent/platform/platform.h"
#include "agent/relay/relay.h"
#include "agent/runtime/agent.h"

int main(int argc, char** argv) {
  // First of all, so that everything after runs with the small footprint.
  de::platform::tuneMemory();

  std::vector<std::string> args(argv, argv + argc);
  de::startPlan plan = de::planStart(args, de::defaultStateDir());
  switch (plan.mode) {
    case de::startPlan::exit:
      if (!plan.stderrText.empty()) de::platform::writeStderr(plan.stderrText);
      return plan.status;
    case de::startPlan::relay:
      return de::runRelay(plan.central, plan.listen, plan.insecure);
    case de::startPlan::agent: {
      auto a = de::newAgent(std::move(plan.cfg));
      de::loop(*a, plan.once);
      return 0;
    }
  }
  return 0;
}
