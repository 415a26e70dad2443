#include "agent/service-host/install_settings.h"

#include <map>

#include "agent/common/text.h"
#include "agent/platform/platform.h"
#include "agent/service-host/host_settings.h"

namespace de::service {
namespace {

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Installer flags: 1/true/yes and 0/false/no (or not given), any letter case.
bool readFlag(std::string_view v, bool& out) {
  for (const char* t : {"1", "true", "yes"}) {
    if (equalFold(v, t)) return out = true, true;
  }
  for (const char* f : {"", "0", "false", "no"}) {
    if (equalFold(v, f)) return out = false, true;
  }
  return false;
}

bool isHttpUrl(std::string_view s) {
  auto starts = [&](std::string_view p) {
    return s.size() > p.size() && equalFold(s.substr(0, p.size()), p);
  };
  return starts("http://") || starts("https://");
}

// Written as the agent's own state files are: a temporary file with the
// restricted access list from its first byte, renamed over the old file.
error writeRestricted(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  if (error e = platform::writeFileSync(tmp, bytes, 0600); !e.ok()) return e;
  return platform::renameReplace(tmp, path);
}

bool exists(const std::string& path) {
  platform::fileInfo info;
  return platform::statFile(path, info).ok();
}

}  // namespace

std::string agentConfigJson(const agentInstall& in) {
  std::string out = "{\"server\":";
  appendJsonString(out, in.server);
  out += ",\"enforce\":";
  out += in.enforce ? "true" : "false";
  if (in.insecure) out += ",\"insecure\":true";
  // Named, not left to the agent's default from the environment: a service
  // may see another ProgramData than the installer did.
  out += ",\"state\":";
  appendJsonString(out, in.state);
  out += ",\"sources\":[{\"vendor\":";
  appendJsonString(out, in.vendor.empty() ? "rustinel" : in.vendor);
  out += ",\"path\":";
  appendJsonString(out, in.path);
  out += ",\"token\":";
  appendJsonString(out, in.token);
  out += ",\"start\":";
  appendJsonString(out, in.start.empty() ? "begin" : in.start);
  out += "}]}";
  return out;
}

error applyInstallSettings(std::string_view data, std::string& note) {
  std::map<std::string, std::string, std::less<>> v;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    v[std::string(line.substr(0, eq))] = std::string(trimSpace(line.substr(eq + 1)));
  }
  const std::string& state = v["state"];
  if (state.empty()) return error::of("no state folder given to the installer's action");

  bool relay = false, enforce = false, insecure = false;
  if (!readFlag(v["relay"], relay)) return error::of("RELAY must be 1 or 0");
  if (!readFlag(v["enforce"], enforce)) return error::of("ENFORCE must be 1 or 0");
  if (!readFlag(v["insecure"], insecure)) return error::of("INSECURE must be 1 or 0");
  const std::string& server = v["server"];
  const std::string& token = v["token"];
  const std::string& path = v["path"];
  if (!server.empty() && !isHttpUrl(server)) {
    return error::of("SERVER must be an http:// or https:// URL, not " + quote(server));
  }

  if (error e = platform::makeDirs(state, 0700); !e.ok()) return e;
  if (error e = platform::restrictFolder(state); !e.ok()) return e;

  if (relay) {
    if (server.empty()) return error::of("a relay needs SERVER, the central server's URL");
    hostSettings relaySettings;
    relaySettings.relay = true;
    relaySettings.server = server;
    if (!v["listen"].empty()) relaySettings.listen = v["listen"];
    relaySettings.insecure = insecure;
    if (error e = writeRestricted(hostSettingsPath(state), formatHostSettings(relaySettings));
        !e.ok()) {
      return e;
    }
    note = "site relay configured: listening on " + relaySettings.listen + ", central " + server;
    return {};
  }

  if (server.empty() && token.empty() && path.empty()) {
    if (exists(configPath(state)) || exists(hostSettingsPath(state))) {
      note = "no SERVER, TOKEN or ALERTPATH given: the configuration in " + state + " is kept";
      return {};
    }
    return error::of(
        "nothing to configure: give SERVER, TOKEN and ALERTPATH for an agent, or RELAY=1 and "
        "SERVER for a site relay");
  }
  std::string missing;
  for (auto [name, value] :
       {std::pair{"SERVER", &server}, {"TOKEN", &token}, {"ALERTPATH", &path}}) {
    if (value->empty()) missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  if (!missing.empty()) {
    return error::of("an agent needs SERVER, TOKEN and ALERTPATH together; missing: " + missing);
  }
  agentInstall agent{state, server, token, path, v["vendor"], v["start"], enforce, insecure};
  if (error e = writeRestricted(configPath(state), agentConfigJson(agent)); !e.ok()) return e;
  if (error e = writeRestricted(hostSettingsPath(state), formatHostSettings(hostSettings{}));
      !e.ok()) {
    return e;
  }
  note = "agent configured in " + configPath(state) + ": server " + server + ", alert files " +
         path + (enforce ? ", enforcement on" : ", simulation");
  return {};
}

}  // namespace de::service
