#include "agent/service-host/host_settings.h"

#include "agent/common/text.h"
#include "agent/platform/platform.h"

namespace de::service {
namespace {

bool readFlag(std::string_view v, bool& out) {
  if (v == "1") return out = true, true;
  if (v == "0") return out = false, true;
  return false;
}

}  // namespace

error parseHostSettings(std::string_view text, hostSettings& out) {
  out = hostSettings{};
  int number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    number++;
    line = trimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    auto bad = [&](const char* why) {
      return error::of(fmt("service.conf line %d: %s", {number, why}));
    };
    if (eq == std::string_view::npos) return bad("expected name=value");
    std::string_view name = trimSpace(line.substr(0, eq));
    std::string_view value = trimSpace(line.substr(eq + 1));
    if (name == "mode") {
      if (value != "agent" && value != "relay") return bad("mode is agent or relay");
      out.relay = value == "relay";
    } else if (name == "server") {
      out.server = std::string(value);
    } else if (name == "listen") {
      out.listen = std::string(value);
    } else if (name == "insecure") {
      if (!readFlag(value, out.insecure)) return bad("insecure is 0 or 1");
    } else {
      return bad("unknown name");
    }
  }
  if (out.relay && out.server.empty()) return error::of("service.conf: the relay needs a server");
  if (out.listen.empty()) out.listen = kDefaultListen;
  return {};
}

error loadHostSettings(const std::string& stateDir, hostSettings& out) {
  out = hostSettings{};
  std::string path = hostSettingsPath(stateDir);
  if (platform::pathAbsent(path)) return {};
  std::string text;
  // Anything short of a readable file is an error, never the agent's default:
  // a relay whose file cannot be read must not come up as an agent.
  if (error e = platform::readWholeFile(path, text); !e.ok()) {
    return error::of("service.conf: " + e.message);
  }
  return parseHostSettings(text, out);
}

error secureStateFiles(const std::string& stateDir) {
  if (error e = platform::restrictFolder(stateDir); !e.ok()) return e;
  std::string logs = platform::pathJoin(stateDir, "logs");
  if (error e = platform::makeDirs(logs, 0700); !e.ok()) return e;
  if (error e = platform::restrictFolder(logs); !e.ok()) return e;
  std::string live = logPath(stateDir);
  if (platform::pathAbsent(live)) return {};
  return platform::restrictFile(live);
}

std::string formatHostSettings(const hostSettings& settings) {
  if (!settings.relay) return "mode=agent\n";
  return "mode=relay\nserver=" + settings.server + "\nlisten=" + settings.listen +
         "\ninsecure=" + (settings.insecure ? "1" : "0") + "\n";
}

std::vector<std::string> agentArguments(const hostSettings& settings, const std::string& stateDir) {
  if (!settings.relay) return {"--config", configPath(stateDir)};
  std::vector<std::string> args = {"--relay", "--listen", settings.listen, "--server",
                                   settings.server};
  if (settings.insecure) args.push_back("--insecure");
  return args;
}

std::string configPath(const std::string& stateDir) {
  return platform::pathJoin(stateDir, "agent.json");
}

std::string hostSettingsPath(const std::string& stateDir) {
  return platform::pathJoin(stateDir, "service.conf");
}

std::string logPath(const std::string& stateDir) {
  return platform::pathJoin(platform::pathJoin(stateDir, "logs"), "agent.log");
}

}  // namespace de::service
