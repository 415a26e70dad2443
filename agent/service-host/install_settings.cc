#include "agent/service-host/install_settings.h"

#include <array>

#include "agent/common/text.h"
#include "agent/common/url.h"
#include "agent/json/writer.h"
#include "agent/platform/platform.h"
#include "agent/service-host/host_settings.h"
#include "agent/service-host/install_plan.h"
#include "agent/service-host/paired_write.h"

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

}  // namespace

bool isHttpUrl(std::string_view s) {
  auto starts = [&](std::string_view p) {
    return s.size() > p.size() && equalFold(s.substr(0, p.size()), p);
  };
  return starts("http://") || starts("https://");
}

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
    return error::of("SERVER must be an http:// or https:// URL, not " +
                     quote(redactUrl(p.server)));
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

error applyInstallSettings(std::string_view data, std::string& note, bool* changed) {
  if (changed) *changed = false;
  installProperties props;
  if (error e = parseInstallData(data, props); !e.ok()) return e;
  installChoice choice;
  if (error e = checkInstall(props, choice); !e.ok()) return e;
  const std::string& state = props.state;

  keptFiles kept;
  if (std::string path = configPath(state); !platform::pathAbsent(path)) {
    std::string text;
    if (error e = platform::readWholeFile(path, text); !e.ok()) return e;
    kept.config = std::move(text);
  }
  if (!platform::pathAbsent(hostSettingsPath(state))) {
    hostSettings host;
    if (error e = loadHostSettings(state, host); e.ok()) {
      kept.host = host;
    } else {
      kept.hostError = e.message;
    }
  }
  installPlan plan;
  if (error e = planInstall(props, kept, plan); !e.ok()) return e;

  if (error e = platform::makeDirs(state, 0700); !e.ok()) return e;
  if (error e = secureStateFiles(state); !e.ok()) return e;
  // service.conf last: it decides what runs.
  std::vector<pendingFile> files;
  if (plan.config) files.push_back({configPath(state), *plan.config});
  if (plan.host) files.push_back({hostSettingsPath(state), *plan.host});
  if (error e = writeTogether(files); !e.ok()) return e;
  if (changed) *changed = !files.empty();
  note = plan.note;
  return {};
}

}  // namespace de::service
