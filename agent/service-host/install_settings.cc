#include "agent/service-host/install_settings.h"

#include <array>

#include "agent/common/text.h"
#include "agent/json/writer.h"
#include "agent/platform/platform.h"
#include "agent/service-host/host_settings.h"

namespace de::service {
namespace {

// The action data's names, the property each comes from (as the error
// messages call it) and the field it fills.
struct dataName {
  const char* name;
  const char* property;
  std::string installProperties::*field;
};
constexpr std::array<dataName, 10> kNames = {{
    {"state", "the state folder", &installProperties::state},
    {"server", "SERVER", &installProperties::server},
    {"token", "TOKEN", &installProperties::token},
    {"path", "ALERTPATH", &installProperties::path},
    {"vendor", "VENDOR", &installProperties::vendor},
    {"start", "START", &installProperties::start},
    {"enforce", "ENFORCE", &installProperties::enforce},
    {"insecure", "INSECURE", &installProperties::insecure},
    {"relay", "RELAY", &installProperties::relay},
    {"listen", "LISTEN", &installProperties::listen},
}};

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Installer flags: 1 or 0, or not given (0).
bool readFlag(std::string_view v, bool& out) {
  if (v == "1") return out = true, true;
  if (v.empty() || v == "0") return out = false, true;
  return false;
}

bool isHttpUrl(std::string_view s) {
  auto starts = [&](std::string_view p) {
    return s.size() > p.size() && equalFold(s.substr(0, p.size()), p);
  };
  return starts("http://") || starts("https://");
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// host:port, the host a name, an IPv4 address, a bracketed IPv6 address or
// nothing (every address), the port 1 to 65535.
bool isListenAddress(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  int number = 0;
  for (char c : port) {
    if (!isDigit(c)) return false;
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > 65535) return false;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!isDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' &&
          c != '.') {
        return false;
      }
    }
    return true;
  }
  for (char c : host) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '.' && c != '-') {
      return false;
    }
  }
  return true;
}

// Written as the agent's own state files are: a temporary file with the
// restricted access list from its first byte, renamed over the old file,
// then made SYSTEM's as well.
error writeRestricted(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  if (error e = platform::writeFileSync(tmp, bytes, 0600); !e.ok()) return e;
  if (error e = platform::renameReplace(tmp, path); !e.ok()) return e;
  return platform::restrictFile(path);
}

bool exists(const std::string& path) {
  return !platform::pathAbsent(path);
}

}  // namespace

error parseInstallData(std::string_view data, installProperties& out) {
  out = installProperties{};
  // The names come in the package's order, each once: a line that is not the
  // next name can only come from a line break inside the value before it.
  size_t next = 0;
  for (;;) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    size_t eq = line.find('=');
    if (next == kNames.size() || eq == std::string_view::npos ||
        line.substr(0, eq) != kNames[next].name) {
      if (next == 0) return error::of("the installer's action data does not start with state");
      return error::of(std::string(kNames[next - 1].property) + " holds a line break; refused");
    }
    const dataName& n = kNames[next++];
    std::string_view value = line.substr(eq + 1);
    if (hasControl(value)) {
      return error::of(std::string(n.property) + " holds a control character; refused");
    }
    out.*(n.field) = std::string(trimSpace(value));
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  if (next < kNames.size()) {
    return error::of(std::string("the installer's action data lacks ") + kNames[next].name);
  }
  return {};
}

error checkInstall(const installProperties& p, installChoice& out) {
  out = installChoice{};
  if (p.state.empty()) return error::of("no state folder given to the installer's action");
  if (!readFlag(p.relay, out.relay))
    return error::of("RELAY must be 1 or 0, not " + quote(p.relay));
  if (!readFlag(p.enforce, out.agent.enforce)) {
    return error::of("ENFORCE must be 1 or 0, not " + quote(p.enforce));
  }
  if (!readFlag(p.insecure, out.agent.insecure)) {
    return error::of("INSECURE must be 1 or 0, not " + quote(p.insecure));
  }
  if (!p.server.empty() && !isHttpUrl(p.server)) {
    return error::of("SERVER must be an http:// or https:// URL, not " + quote(p.server));
  }
  // The agent reads only the exact "end"; "END" would send the whole history.
  if (p.start.empty() || equalFold(p.start, "begin")) {
    out.agent.start = "begin";
  } else if (equalFold(p.start, "end")) {
    out.agent.start = "end";
  } else {
    return error::of("START must be begin or end, not " + quote(p.start));
  }
  if (!p.listen.empty() && !isListenAddress(p.listen)) {
    return error::of("LISTEN must be host:port (such as :8787 or 0.0.0.0:8787), not " +
                     quote(p.listen));
  }
  out.agent.state = p.state;
  out.agent.server = p.server;
  out.agent.token = p.token;
  out.agent.path = p.path;
  out.agent.vendor = p.vendor.empty() ? "rustinel" : p.vendor;

  if (out.relay) {
    if (p.server.empty()) return error::of("a relay needs SERVER, the central server's URL");
    out.relaySettings.relay = true;
    out.relaySettings.server = p.server;
    if (!p.listen.empty()) out.relaySettings.listen = p.listen;
    out.relaySettings.insecure = out.agent.insecure;
    return {};
  }
  out.keep = p.server.empty() && p.token.empty() && p.path.empty();
  if (out.keep) return {};
  std::string missing;
  for (auto [name, value] :
       {std::pair{"SERVER", &p.server}, {"TOKEN", &p.token}, {"ALERTPATH", &p.path}}) {
    if (value->empty()) missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  if (!missing.empty()) {
    return error::of("an agent needs SERVER, TOKEN and ALERTPATH together; missing: " + missing);
  }
  return {};
}

std::string agentConfigJson(const agentInstall& in) {
  std::string out;
  json::objectWriter config(out);
  config.str("server", in.server);
  config.flag("enforce", in.enforce);
  if (in.insecure) config.flag("insecure", true);
  // Named, not left to the agent's default from the environment: a service
  // may see another ProgramData than the installer did.
  config.str("state", in.state);
  config.key("sources") += '[';
  json::objectWriter source(out);
  source.str("vendor", in.vendor.empty() ? "rustinel" : in.vendor);
  source.str("path", in.path);
  source.str("token", in.token);
  source.str("start", in.start.empty() ? "begin" : in.start);
  source.close();
  out += ']';
  config.close();
  return out;
}

error applyInstallSettings(std::string_view data, std::string& note) {
  installProperties props;
  if (error e = parseInstallData(data, props); !e.ok()) return e;
  installChoice choice;
  if (error e = checkInstall(props, choice); !e.ok()) return e;
  const std::string& state = choice.agent.state;
  // An upgrade keeps what is there; a first installation must say what to run.
  if (choice.keep && !exists(configPath(state)) && !exists(hostSettingsPath(state))) {
    return error::of(
        "nothing to configure: give SERVER, TOKEN and ALERTPATH for an agent, or RELAY=1 and "
        "SERVER for a site relay");
  }

  if (error e = platform::makeDirs(state, 0700); !e.ok()) return e;
  if (error e = secureStateFiles(state); !e.ok()) return e;

  if (choice.relay) {
    if (error e =
            writeRestricted(hostSettingsPath(state), formatHostSettings(choice.relaySettings));
        !e.ok()) {
      return e;
    }
    note = "site relay configured: listening on " + choice.relaySettings.listen + ", central " +
           choice.relaySettings.server;
    return {};
  }
  if (choice.keep) {
    note = "no SERVER, TOKEN or ALERTPATH given: the configuration in " + state + " is kept";
    return {};
  }
  if (error e = writeRestricted(configPath(state), agentConfigJson(choice.agent)); !e.ok()) {
    return e;
  }
  if (error e = writeRestricted(hostSettingsPath(state), formatHostSettings(hostSettings{}));
      !e.ok()) {
    return e;
  }
  note = "agent configured in " + configPath(state) + ": server " + choice.agent.server +
         ", alert files " + choice.agent.path +
         (choice.agent.enforce ? ", enforcement on" : ", simulation");
  return {};
}

}  // namespace de::service
