#include "agent/service-host/supervisor.h"

#include <chrono>

#include "agent/common/text.h"
#include "agent/platform/platform.h"
#include "agent/service-host/host_settings.h"
#include "agent/service-host/log_file.h"
#include "agent/service-host/restart_pacing.h"

namespace de::service {
namespace {

using steady = std::chrono::steady_clock;

// Exit statuses at or above this are Windows status codes (an access
// violation is 0xC0000005), which read best in hexadecimal.
constexpr uint32_t kStatusCodeFloor = 0x10000;

std::string describeStatus(uint32_t code) {
  if (code < kStatusCodeFloor) return std::to_string(code);
  static const char hex[] = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) s += hex[(code >> shift) & 15];
  return s;
}

std::string describeArgs(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const std::string& a : args) s += " " + a;
  return s;
}

// The host's own line; when the log cannot be written there is nowhere
// better to say so, and the exit code reports it when the service stops.
void note(rotatingLog& log, bool& logFailed, std::string_view message) {
  if (!appendLines(log, stampedLine(message)).ok()) logFailed = true;
}

// Copies the agent's output into the log until every process holding the
// pipe has ended: the lines an agent prints as it dies are kept.
void pumpOutput(supervisor& sup, rotatingLog& log, bool& logFailed) {
  lineSplitter split;
  char buf[16 * 1024];
  for (;;) {
    size_t got = platform::readSupervised(sup.child, buf, sizeof buf);
    if (got == 0) break;
    std::string lines = takeLines(split, std::string_view(buf, got));
    if (!lines.empty() && !appendLines(log, lines).ok()) logFailed = true;
  }
  if (!appendLines(log, takeRest(split)).ok()) logFailed = true;
}

// Sleeps for the pause unless a stop comes first; true when it did.
bool pauseOrStop(supervisor& sup, int64_t ms) {
  std::unique_lock lock(sup.mu);
  return sup.wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return sup.stopping; });
}

}  // namespace

int superviseAgent(supervisor& sup) {
  rotatingLog log{logPath(sup.stateDir)};
  bool logFailed = false;
  restartPacing pacing;
  bool first = true;
  for (;;) {
    // Checked before every start: nothing is written through a link, and
    // the agent does not run in a state folder that is one.
    error secured = secureStateFiles(sup.stateDir);
    log.closed = !secured.ok();
    if (log.closed) logFailed = true;
    if (first) note(log, logFailed, "[+] serviço: iniciado");
    first = false;
    hostSettings settings;
    error confErr = loadHostSettings(sup.stateDir, settings);
    std::vector<std::string> args = agentArguments(settings, sup.stateDir);
    error startErr;
    if (!secured.ok()) {
      startErr = secured;
    } else if (!confErr.ok()) {
      startErr = confErr;
    } else {
      std::lock_guard lock(sup.mu);
      if (sup.stopping) break;
      startErr = platform::startSupervised(sup.agentProgram, args, sup.child);
    }
    steady::time_point started = steady::now();
    if (startErr.ok()) {
      note(log, logFailed,
           fmt("[+] serviço: agente iniciado (pid %d): %s",
               {static_cast<int64_t>(sup.child.pid), describeArgs(sup.agentProgram, args)}));
      pumpOutput(sup, log, logFailed);
      uint32_t status = platform::waitSupervised(sup.child);
      bool stopped;
      {
        std::lock_guard lock(sup.mu);
        platform::closeSupervised(sup.child);
        stopped = sup.stopping;
      }
      int64_t ranMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - started).count();
      if (stopped) {
        note(log, logFailed, "[i] serviço: agente encerrado pela parada do serviço");
        break;
      }
      int64_t pause = pauseAfterRun(pacing, ranMs);
      note(log, logFailed,
           fmt("[!] serviço: o agente terminou com status %s após %d s; novo início em %d s",
               {describeStatus(status), ranMs / 1000, pause / 1000}));
      if (pauseOrStop(sup, pause)) break;
    } else {
      int64_t pause = pauseAfterRun(pacing, 0);
      note(log, logFailed,
           fmt("[!] serviço: não consegui iniciar o agente: %s; nova tentativa em %d s",
               {startErr.message, pause / 1000}));
      if (pauseOrStop(sup, pause)) break;
    }
  }
  note(log, logFailed, "[i] serviço: parado");
  return logFailed ? 1 : 0;
}

void requestStop(supervisor& sup) {
  std::lock_guard lock(sup.mu);
  sup.stopping = true;
  platform::endSupervised(sup.child);
  sup.wake.notify_all();
}

}  // namespace de::service
