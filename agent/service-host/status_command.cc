#include "agent/service-host/status_command.h"

#include "agent/common/text.h"

#include "agent/service-host/status_render.h"
#include "agent/service-host/status_verdict.h"

namespace de::service {
namespace {

// A byte count: decimal digits only, at most 18 of them (no overflow).
bool byteCount(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

statusOutcome usage(const std::string& why) {
  return {kStatusUsage, "",
          "diriver-edivu-service status: " + why + "; " + kStatusUsageLine + "\n"};
}

}  // namespace

const char* const kStatusUsageLine =
    "uso: diriver-edivu-service.exe status [--json] [--state PASTA] [--behind BYTES]";

statusOutcome statusCommand(const std::vector<std::string>& args, statusInputs facts) {
  bool asJson = false;
  facts.behindLimit = kDefaultBehind;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    std::string value;
    bool takesValue = a == "--state" || a == "--behind";
    if (a.rfind("--state=", 0) == 0 || a.rfind("--behind=", 0) == 0) {
      size_t eq = a.find('=');
      value = std::string(a.substr(eq + 1));
      a = a.substr(0, eq);
    } else if (takesValue) {
      if (i + 1 >= args.size()) return usage(std::string(a) + " pede um valor");
      value = args[++i];
    }
    if (a == "--json") {
      asJson = true;
    } else if (a == "--state") {
      if (value.empty()) return usage("--state pede uma pasta");
      facts.stateDir = value;
    } else if (a == "--behind") {
      if (!byteCount(value, facts.behindLimit)) return usage("--behind pede um número de bytes");
    } else {
      return usage("opção desconhecida: " + logSafe(a, 80));
    }
  }
  statusReport r = gatherStatus(facts);
  judgeStatus(r);
  return {r.verdict, asJson ? renderStatusJson(r) : renderStatusText(r), ""};
}

}  // namespace de::service
