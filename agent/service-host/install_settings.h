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
//   enforce  1 to carry out response actions for real (default: simulate)
//   insecure 1 to accept a self-signed server certificate
//   relay    1 to install the site relay instead of an agent
//   listen   the relay's listen address, host:port (default ":8787")
// A value cannot carry a line feed through: the line after it would not be
// the next name, and the data is refused, naming the property it came from.
// So is any other control character, and data that ends before the last name.
//
// An agent needs server, token and path together; a relay needs server. When
// none of these is given (an upgrade or a repair), the files already in the
// state folder are kept as they are, so the machine keeps its key and
// offsets; a first installation without them fails with a message saying what
// is missing. Everything is checked before anything is written. The token is
// never part of any message.
#pragma once

#include <string>
#include <string_view>

#include "agent/common/error.h"
#include "agent/service-host/host_settings.h"

namespace de::service {

// Applies the installation's properties. note receives one line saying what
// was done (for the installation log); on failure the error says why.
error applyInstallSettings(std::string_view data, std::string& note);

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

// What the properties ask for, checked: the agent's file (start made "begin"
// or "end", vendor defaulted), or the relay's settings, or keeping what the
// state folder holds.
struct installChoice {
  bool relay = false;
  bool keep = false;  // no server, token or path: an upgrade or a repair
  agentInstall agent;
  hostSettings relaySettings;
};
error checkInstall(const installProperties& props, installChoice& out);

}  // namespace de::service
