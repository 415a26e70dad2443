// diriver-edivu-service.exe: the Windows service that keeps the agent
// running. The service manager starts it as LocalSystem; it starts
// diriver-edivu.exe from its own folder with the configuration in the state
// folder (or as the site relay, as service.conf says), keeps what the agent
// prints in logs\agent.log, and starts the agent again when it ends.
// Run by hand as "diriver-edivu-service.exe status", it says how the service
// and the agent are doing (status_command.h), with an exit status a
// detection rule can test.

#include "agent/common/clock.h"
#include "agent/common/service_name.h"
#include "agent/platform/platform.h"
#include "agent/platform/service.h"
#include "agent/platform/service_query.h"
#include "agent/platform/supervised.h"
#include "agent/service-host/status_command.h"
#include "agent/service-host/supervisor.h"

namespace {

// Where the installer put the configuration: the machine's ProgramData
// folder and DiviDAZ.
std::string stateFolder() {
  std::string base = de::platform::machineDataFolder();
  if (base.empty()) base = "C:\\ProgramData";
  return de::platform::pathJoin(base, "DiviDAZ");
}

int status(const std::vector<std::string>& args) {
  de::service::statusInputs facts;
  facts.stateDir = stateFolder();
  facts.now = de::unixSeconds();
  de::error e = de::platform::queryService(de::kServiceName, facts.service);
  facts.serviceKnown = e.ok();
  facts.serviceProblem = e.message;
  de::service::statusOutcome o = de::service::statusCommand(args, facts);
  if (!o.out.empty()) de::platform::writeStdout(o.out);
  if (!o.err.empty()) de::platform::writeStderr(o.err);
  return o.exit;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = de::platform::commandLine(argc, argv);
  if (args.size() > 1 && args[1] == "status") {
    return status(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (args.size() > 1) {
    de::platform::writeStderr(
        "uso: diriver-edivu-service.exe (sem opções; iniciado pelo gerenciador de serviços como o "
        "serviço diriver-edivu), ou diriver-edivu-service.exe status [--json] [--state PASTA] "
        "[--behind BYTES]\n");
    return 2;
  }
  de::service::supervisor sup;
  sup.agentProgram = de::platform::pathJoin(de::platform::programFolder(), "diriver-edivu.exe");
  sup.stateDir = stateFolder();
  de::error e = de::platform::runService(
      de::kServiceName, [&] { return de::service::superviseAgent(sup); },
      [&] { de::service::requestStop(sup); });
  if (!e.ok()) {
    de::platform::writeStderr("diriver-edivu-service: " + e.message +
                              " (este programa roda como serviço do Windows)\n");
    return 1;
  }
  return 0;
}
