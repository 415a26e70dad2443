#include "agent/machine/identity.h"

#include <openssl/sha.h>
#include <re2/re2.h>
#include <cctype>

#include "agent/common/text.h"
#include "agent/common/url.h"
#include "agent/io/files.h"
#include "agent/platform/platform.h"
#include "agent/platform/process.h"

namespace de::machine {
namespace {

std::string sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hexLower(d, sizeof d);
}

std::string registryMachineGuid() {
  platform::runResult r = platform::runProgram(
      "reg", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}, {});
  if (r.output.empty()) return "";
  static const RE2 pattern(R"(MachineGuid\s+REG_SZ\s+(\S+))");
  std::string guid;
  if (!RE2::PartialMatch(r.output, pattern, &guid)) return "";
  return guid;
}

std::string shortOS(std::string_view os) {
  if (os == "linux") return "lnx";
  if (os == "macos") return "mac";
  if (os == "windows") return "win";
  return "";
}

}  // namespace

std::string agentIdOf(std::string_view os, std::string_view machineId) {
  return shortOS(os) + "-" + sha256Hex(machineId).substr(0, 8);
}

identity machineIdentity(const std::string& stateDir) {
  identity id;
  std::string mid = registryMachineGuid();
  if (mid.empty()) {
    std::string path = platform::pathJoin(stateDir, "machine-id");
    mid = readFile(path, kSmallFileLimit);
    if (mid.empty()) {
      unsigned char raw[16];
      platform::randomBytes(raw, sizeof raw);
      mid = hexLower(raw, sizeof raw);
      // Failures only mean a new agent id at the next start. Written like
      // the JSON files: a short file would be read back as another machine's
      // identifier.
      platform::makeDirs(stateDir, 0755).ignore();
      writeAtomic(path, mid).ignore();
    }
  }
  id.AgentID = agentIdOf(id.OS, mid);
  return id;
}

std::string tid(std::string_view text) {
  return sha256Hex(text).substr(0, 16);
}

std::string hostOf(std::string_view server) {
  size_t i = 0;
  while (i < server.size() && (isalnum(uint8_t(server[i])) || server[i] == '_')) i++;
  if (i > 0 && server.substr(i, 3) == "://") server.remove_prefix(i + 3);
  std::string_view hp = server.substr(0, server.find('/'));
  std::string_view host, port;
  if (splitHostPort(hp, host, port).ok()) return std::string(host);
  return std::string(hp);
}

std::string localIP(std::string_view server) {
  std::string host = hostOf(server);
  std::string ip;
  if (!platform::udpLocalAddress(host, "9", ip).ok()) return "";
  return ip;
}

}  // namespace de::machine
