// Machine identity: the stable agent id, OS names, the token id and the local
// address the server sees.
#pragma once

#include <string>
#include <string_view>

namespace de {

struct identity {
  std::string OS = "windows";
  std::string OsName = "Windows";
  std::string Distro = "windows";
  std::string OsVersion;  // nothing fills it
  std::string Arch = "amd64";
  std::string AgentID;  // "win-" + 8 hex digits of SHA-256(machine id)
  std::string IP;       // local address toward the server
};

namespace machine {

// Identity for the state folder: machine GUID from `reg`, else the
// machine-id file, else a new random id saved there.
identity machineIdentity(const std::string& stateDir);
// Short OS name, "-", first 8 hex digits of SHA-256(machineId).
std::string agentIdOf(std::string_view os, std::string_view machineId);
// First 16 lowercase hex digits of SHA-256(text).
std::string tid(std::string_view text);
// Host part of a server address, without scheme, path, port or brackets.
std::string hostOf(std::string_view server);
// Local IP toward the server's host (UDP connect, nothing sent); "" on failure.
std::string localIP(std::string_view server);

}  // namespace machine
}  // namespace de
