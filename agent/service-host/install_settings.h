// What the installer's custom action does with the public properties of an
// installation: it writes the agent's configuration file (agent.json) and the
// service host's choice (service.conf) into the state folder, each written
// atomically with an access list of SYSTEM and Administrators only, and
// restricts the state folder itself the same way.
//
// The action receives the properties as lines of name=value joined by line
// feeds, every name below exactly once and in this order (a property that was
// not given is an empty value):
//   state    the state folder
//   server   the central server's URL, or the relay's for an agent behind one
//   token    the installation token
//   path     the alert files' glob
//   vendor   the sensor label (default "rustinel")
//   start    "begin" or "end", any letter case (default "begin")
//   enforce  1 to carry out response actions for real, 0 to simulate them
//   insecure 1 to accept a self-signed server certificate, 0 not to
//   relay    1 for the site relay, 0 for an agent
//   listen   the relay's listen address, host:port (default ":8787")
// A value cannot carry a line feed through: the line after it would not be
// the next name, and the data is refused, naming the property it came from.
// So is any other control character, and data that ends before the last name.
//
// Every property's form is checked, then the given ones are merged with the
// files already in the state folder (install_plan.h), and only then is
// anything written: agent.json and service.conf put in place together
// (paired_write.h), so the machine keeps its key and offsets and never runs
// one file's new settings with the other's old ones. The token is never part
// of any message, and a server URL's password is masked in every one.
#pragma once

#include <string>
#include <string_view>

#include "agent/common/error.h"
#include "agent/service-host/host_settings.h"

namespace de::service {

// Applies the installation's properties. note receives one line saying what
// was done (for the installation log); on failure the error says why. changed,
// when given, is set when a file was written (a running service then needs a
// restart to read it).
error applyInstallSettings(std::string_view data, std::string& note, bool* changed = nullptr);

// The action data's values, as given.
struct installProperties {
  std::string state, server, token, path, vendor, start, enforce, insecure, relay, listen;
};
error parseInstallData(std::string_view data, installProperties& out);

// The agent's configuration file for one source, as compact JSON.
struct agentInstall {
  std::string state, server, token, path, vendor, start;
  bool enforce = false, insecure = false;
};
std::string agentConfigJson(const agentInstall& in);

// Each property's form, checked: the flags read (a flag not given is 0), start
// made "begin" or "end", vendor defaulted. Whether the properties together
// make something that can run depends on the state folder (install_plan.h).
struct installChoice {
  bool relay = false;
  agentInstall agent;
};
error checkInstall(const installProperties& props, installChoice& out);

// An http:// or https:// URL, as SERVER must be.
bool isHttpUrl(std::string_view s);

}  // namespace de::service
