// The program's entry: agent mode or site relay, chosen by the options.
#include <string>
#include <vector>

#include "agent/diriver-edivu/startup.h"
#include "agent/diriver-edivu/state_dir.h"
#include "agent/platform/platform.h"
#include "agent/relay/relay.h"
#include "agent/runtime/agent.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = de::platform::commandLine(argc, argv);
  de::startPlan plan = de::planStart(args, de::defaultStateDir());
  switch (plan.mode) {
    case de::startMode::endNow:
      if (!plan.stderrText.empty()) de::platform::writeStderr(plan.stderrText);
      return plan.status;
    case de::startMode::serveRelay:
      return de::relay::runRelay(plan.central, plan.listen, plan.insecure);
    case de::startMode::runAgent: {
      // Before the agent record exists, so that it is built with the small
      // footprint. The relay keeps the allocator's defaults: an arena per
      // I/O thread, where a shared one would be a lock on every request.
      de::platform::tuneMemory();
      auto a = de::runtime::newAgent(std::move(plan.cfg));
      de::runtime::loop(*a, plan.once);
      return 0;
    }
  }
  return 0;
}
