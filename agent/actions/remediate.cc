#include "agent/actions/remediate.h"

#include "agent/actions/params.h"
#include "agent/common/text.h"
#include "agent/platform/process.h"

namespace de::actions {

namespace {

constexpr int kDefaultSeconds = 120;
constexpr int64_t kMinSeconds = 5;
constexpr int64_t kMaxSeconds = 600;

// Only the first few hundred bytes reach the outcome; a command that floods
// its output for minutes must not take the agent's memory with it.
constexpr size_t kOutputLimit = 1 << 20;

std::string commandText(const shellCall& call) {
  std::string text = call.program;
  for (const std::string& a : call.args) {
    text += ' ';
    text += a;
  }
  return text;
}

}  // namespace

shellCall shellFor(std::string_view shell, const std::string& command) {
  if (shell == "powershell" || shell == "auto") {
    return {"powershell", {"-NoProfile", "-NonInteractive", "-Command", command}};
  }
  if (shell == "cmd") return {"cmd", {"/c", command}};
  if (shell == "sh") return {"sh", {"-c", command}};
  return {"bash", {"-c", command}};
}

int remediationSeconds(json::value params) {
  int64_t t = intParam(params, "timeout");
  if (t < kMinSeconds || t > kMaxSeconds) return kDefaultSeconds;
  return static_cast<int>(t);
}

outcome remediate(const actionSettings& settings, json::value params) {
  std::string command(trimSpace(textParam(params, "command")));
  if (command.empty()) return {false, "comando vazio"};
  int seconds = remediationSeconds(params);
  shellCall call = shellFor(textParam(params, "shell"), command);

  if (!settings.enforce) return {true, "SIMULAÇÃO (sem --enforce): " + commandText(call)};

  platform::runOptions opts;
  opts.mergeStderr = true;
  opts.timeoutMs = int64_t{seconds} * 1000;
  opts.maxOutput = kOutputLimit;
  platform::runResult run = platform::runProgram(call.program, call.args, opts);
  if (run.timedOut) {
    return {false, fmt("tempo esgotado (%ds) — %s", {seconds, cutTrimmed(run.output, 200)})};
  }
  if (!run.err.ok()) {
    return {false, fmt("falhou: %v — %s", {run.err.message, cutTrimmed(run.output, 280)})};
  }
  return {true, "ok — " + cutTrimmed(run.output, 300)};
}

}  // namespace de::actions
