// The machine identity on Windows comes from the registry through the system's
// own `reg` tool: the agent id is "win-" and the first 8 hex digits of the
// SHA-256 of MachineGuid as stored, read here independently with the registry
// API, and no machine-id file is written.

#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "agent/machine/identity.h"
#include "agent/platform/platform.h"

namespace de::machine {
namespace {

namespace fs = std::filesystem;

std::string machineGuid() {
  wchar_t buf[128];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size) != ERROR_SUCCESS) {
    return "";
  }
  std::string out;
  for (const wchar_t* p = buf; *p; p++) out += char(*p);  // a GUID is ASCII
  return out;
}

std::string sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string hex;
  char two[3];
  for (unsigned char b : d) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

TEST(WindowsIdentity, AgentIdFromTheRegistrysMachineGuid) {
  std::string guid = machineGuid();
  ASSERT_EQ(guid.size(), 36u) << "MachineGuid: " << guid;
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  unsigned char r[3];
  platform::randomBytes(r, sizeof r);
  fs::path dir = fs::path(base) / ("de-ident-" + std::to_string(r[0] << 16 | r[1] << 8 | r[2]));
  auto u8 = dir.u8string();

  identity id = machineIdentity(std::string(u8.begin(), u8.end()));
  EXPECT_EQ(id.AgentID, "win-" + sha256Hex(guid).substr(0, 8));
  EXPECT_EQ(id.OS, "windows");
  EXPECT_FALSE(fs::exists(dir / "machine-id"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(WindowsIdentity, LocalAddressTowardALoopbackServer) {
  EXPECT_EQ(localIP("http://127.0.0.1:8080"), "127.0.0.1");
  EXPECT_EQ(localIP("http://nome-que-nao-existe.invalid:8080"), "");
}

}  // namespace
}  // namespace de::machine
