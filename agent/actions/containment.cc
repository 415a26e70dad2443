#include "agent/actions/containment.h"

#include <chrono>

#include "agent/actions/params.h"
#include "agent/common/text.h"
#include "agent/platform/platform.h"
#include "agent/platform/process.h"

namespace de::actions {

namespace {

constexpr size_t kOutputLimit = 1 << 20;

int64_t unixSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

outcome runTool(const actionSettings& settings, const std::string& program,
                const std::vector<std::string>& args) {
  std::string text = program;
  for (const std::string& arg : args) {
    text += ' ';
    text += arg;
  }
  if (!settings.enforce) return {true, "SIMULAÇÃO (sem --enforce): " + text};

  platform::runOptions opts;
  opts.mergeStderr = true;
  opts.maxOutput = kOutputLimit;
  platform::runResult res = platform::runProgram(program, args, opts);
  if (!res.err.ok()) {
    return {false, fmt("falhou: %v — %s", {res.err.message, cutTrimmed(res.output, 240)})};
  }
  return {true, "ok " + cutTrimmed(res.output, 160)};
}

outcome killProcess(const actionSettings& settings, json::value params) {
  int64_t pid = intParam(params, "pid");
  std::string name = textParam(params, "process");
  if (pid > 0) return runTool(settings, "taskkill", {"/PID", std::to_string(pid), "/F", "/T"});
  if (!name.empty()) return runTool(settings, "taskkill", {"/IM", name, "/F", "/T"});
  return {false, "sem PID nem nome de processo"};
}

outcome isolate(const actionSettings& settings, bool on) {
  return runTool(settings, "netsh",
                 {"advfirewall", "set", "allprofiles", "firewallpolicy",
                  on ? "blockinbound,blockoutbound" : "blockinbound,allowoutbound"});
}

outcome blockHash(const actionSettings& settings, json::value params) {
  std::string hash = textParam(params, "sha256");
  // A line break would split one entry into two lines of the list.
  if (hash.size() != 64 || hash.find_first_of("\r\n") != std::string::npos) {
    return {false, "hash inválido"};
  }
  std::string list = platform::pathJoin(settings.stateDir, "blocklist-sha256.txt");
  if (!settings.enforce) return {true, "SIMULAÇÃO: registraria o hash em " + list};
  if (error err = platform::appendFile(list, hash + "\n", 0600); !err.ok()) {
    return {false, "não consegui gravar a blocklist: " + err.message};
  }
  return {true, "hash na blocklist local (" + list + ")"};
}

outcome quarantine(const actionSettings& settings, json::value params) {
  std::string source = textParam(params, "path");
  if (source.empty()) return {false, "sem caminho de arquivo"};
  std::string folder = platform::pathJoin(settings.stateDir, "quarantine");
  std::string dest =
      platform::pathJoin(folder, fmt("%d-%s", {unixSeconds(), platform::baseName(source)}));
  if (!settings.enforce) return {true, "SIMULAÇÃO: moveria " + source + " para " + dest};

  if (error err = platform::makeDirs(folder, 0700); !err.ok()) return {false, err.message};
  // Two files of one name within one second map to one destination; a POSIX
  // rename would silently destroy the first sample, so refuse as Windows does.
  // Only this agent writes to the quarantine folder, on its one thread.
  platform::fileInfo existing;
  if (platform::statFile(dest, existing).ok()) {
    return {false, "rename " + source + " " + dest + ": file exists"};
  }
  if (error err = platform::renameFile(source, dest); !err.ok()) return {false, err.message};
  // No access for anyone (read-only on Windows); the move already happened,
  // so a failure here does not undo it.
  platform::setMode(dest, 0).ignore();
  return {true, "arquivo em quarentena: " + dest};
}

}  // namespace de::actions
