// What the service host runs: the agent with its configuration file, or the
// site relay. The installer records the choice in service.conf in the state
// folder, lines of name=value:
//
//   mode=agent                 (or relay)
//   server=https://central:443 (relay: the central server)
//   listen=:8787               (relay: the address agents reach it at)
//   insecure=1                 (relay: accept a self-signed central)
//
// A missing file means the agent. The host reads the file before every start,
// so an administrator's change takes effect at the next start of the agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/common/error.h"

namespace de::service {

inline constexpr const char* kDefaultListen = ":8787";

struct hostSettings {
  bool relay = false;
  std::string server;  // relay: the central server's URL
  std::string listen = kDefaultListen;
  bool insecure = false;
};

// Reads service.conf's text. Blank lines and lines starting with "#" are
// skipped; an unknown name, a line without "=", a mode other than agent or
// relay, a flag other than 0 or 1, or a relay without a server is an error
// that names the line.
error parseHostSettings(std::string_view text, hostSettings& out);
std::string formatHostSettings(const hostSettings& settings);
// service.conf in the state folder, read and parsed. Only a file that is not
// there at all means the agent; one that is there and cannot be read (a
// folder, a link to nowhere, no access) is an error, as is one that does not
// parse.
error loadHostSettings(const std::string& stateDir, hostSettings& out);

// Before the host writes into the state folder: the state folder and its logs
// folder (made when missing) owned by SYSTEM and closed to everyone but SYSTEM
// and Administrators, and the live log file too when it exists. A link
// anywhere there (a folder made a junction by whoever created it first, a
// log file that is a link or has a second name) is refused, not followed.
error secureStateFiles(const std::string& stateDir);

// The agent's arguments after the program name: "--config <state>\agent.json"
// for the agent, "--relay --listen L --server S [--insecure]" for the relay.
std::vector<std::string> agentArguments(const hostSettings& settings, const std::string& stateDir);

// The state folder's files the host and the installer use.
std::string configPath(const std::string& stateDir);        // agent.json
std::string hostSettingsPath(const std::string& stateDir);  // service.conf
std::string logPath(const std::string& stateDir);           // logs\agent.log

}  // namespace de::service
