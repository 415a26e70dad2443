#include "agent/actions/containment.h"

#include "agent/actions/params.h"
#include "agent/actions/self_guard.h"
#include "agent/common/clock.h"
#include "agent/common/text.h"
#include "agent/platform/platform.h"
#include "agent/platform/process.h"

namespace de::actions {

namespace {

constexpr size_t kOutputLimit = 1 << 20;

// The path with each NUL shown as \0, for an outcome that names it.
std::string visibleNul(std::string_view path) {
  std::string out;
  for (char ch : path) {
    if (ch == '\0') {
      out += "\\0";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

outcome runTool(const actionSettings& settings, const std::string& program,
                const std::vector<std::string>& args) {
  std::string text = program;
  for (const std::string& arg : args) {
    text += ' ';
    text += arg;
  }
  // An argument cut short at a NUL would name another process: refused in
  // both modes, with the failure a run would give.
  if (error err = platform::checkArguments(program, args); !err.ok()) {
    return {false, fmt("falhou: %v — %s", {err.message, ""})};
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
  // The agent, its service host and the system are refused in both modes,
  // as any other invalid request.
  if (pid > 0) {
    if (std::string refused = protectedPid(settings.self, pid); !refused.empty()) {
      return {false, refused};
    }
    return runTool(settings, "taskkill", {"/PID", std::to_string(pid), "/F", "/T"});
  }
  if (!name.empty()) {
    if (std::string refused = protectedName(settings.self, name); !refused.empty()) {
      return {false, refused};
    }
    return runTool(settings, "taskkill", {"/IM", name, "/F", "/T"});
  }
  return {false, "sem PID nem nome de processo"};
}

outcome isolate(const actionSettings& settings, bool on) {
  return runTool(settings, "netsh",
                 {"advfirewall", "set", "allprofiles", "firewallpolicy",
                  on ? "blockinbound,blockoutbound" : "blockinbound,allowoutbound"});
}

outcome blockHash(const actionSettings& settings, json::value params) {
  std::string hash = textParam(params, "sha256");
  // A line break would split one entry into two lines of the list, and a NUL
  // is no part of any hash.
  if (hash.size() != 64 || hash.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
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
  // A NUL ends the name for the file system, which would move another file.
  if (hasNul(source)) {
    return {false, "rename " + visibleNul(source) + " " + visibleNul(dest) + ": invalid argument"};
  }
  // The agent's own files (its key, its read state, its identity, earlier
  // samples) are never moved: the folder is refused with all it holds.
  if (inFolder(settings.stateDir, source)) {
    return {false, "caminho na pasta de estado do agente: " + source};
  }
  // A folder above it would carry it along.
  if (holdsFolder(source, settings.stateDir)) {
    return {false, "caminho contém a pasta de estado do agente: " + source};
  }
  // Nor the programs the service starts: without them the machine has no
  // agent until someone reinstalls it.
  if (std::string refused = protectedPath(settings.self, source); !refused.empty()) {
    return {false, refused};
  }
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
  // No access for anyone (read-only on Windows) to what was moved: a moved
  // link stays a link, and what it points to keeps its mode. The move already
  // happened, so a failure here does not undo it.
  platform::setEntryMode(dest, 0).ignore();
  return {true, "arquivo em quarentena: " + dest};
}

}  // namespace de::actions
