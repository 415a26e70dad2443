#include "agent/machine/identity.h"

#include <gtest/gtest.h>

#include "support/fake_path.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace de::machine {
namespace {

// True when text is prefix followed by exactly n lowercase hex digits.
bool prefixedHex(const std::string& text, const std::string& prefix, size_t n) {
  if (text.size() != prefix.size() + n || !text.starts_with(prefix)) return false;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

using testing::fakePath;
using testing::readText;
using testing::tempDir;
using testing::writeText;

// sha256("abc") = ba7816bf8f01cfea..., sha256("") = e3b0c44298fc1c14...
TEST(Identity, DigestsOfKnownTexts) {
  EXPECT_EQ(agentIdOf("windows", "abc"), "win-ba7816bf");
  EXPECT_EQ(agentIdOf("linux", "abc"), "lnx-ba7816bf");
  EXPECT_EQ(agentIdOf("plan9", "abc"), "-ba7816bf");
  EXPECT_EQ(tid(""), "e3b0c44298fc1c14");
  EXPECT_EQ(tid("abc"), "ba7816bf8f01cfea");
}

TEST(Identity, RegistryGuidWinsAndNoFileIsWritten) {
  fakePath path;
  path.add("reg",
           "echo\necho 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography'\n"
           "printf '    MachineGuid    REG_SZ    abc\\r\\n'\necho 'noise' >&2");
  tempDir dir;
  identity id = machineIdentity(dir / "state");
  EXPECT_EQ(id.AgentID, "win-ba7816bf");
  EXPECT_EQ(id.OS, "windows");
  EXPECT_EQ(id.OsName, "Windows");
  EXPECT_EQ(id.Arch, "amd64");
  EXPECT_EQ(id.OsVersion, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "state"));
}

TEST(Identity, MachineIdFileIsCreatedOnceAndReadBack) {
  fakePath path(false);  // no reg on PATH at all
  path.add("reg", "echo 'unrelated output'");
  tempDir dir;
  std::string state = dir / "a/b";
  identity first = machineIdentity(state);
  std::string mid = readText(state + "/machine-id");
  EXPECT_TRUE(prefixedHex(mid, "", 32)) << mid;
  struct stat st;
  ASSERT_EQ(stat((state + "/machine-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first.AgentID, agentIdOf("windows", mid));
  EXPECT_EQ(machineIdentity(state).AgentID, first.AgentID);

  writeText(state + "/machine-id", "abc\r\n");
  EXPECT_EQ(machineIdentity(state).AgentID, "win-ba7816bf");

  // Only white space counts as missing and is replaced.
  writeText(state + "/machine-id", " \n\t");
  identity fresh = machineIdentity(state);
  EXPECT_TRUE(prefixedHex(readText(state + "/machine-id"), "", 32));
  EXPECT_NE(fresh.AgentID, "win-ba7816bf");
}

// A disk that fills up in the middle of the write: the 32 digits do not fit.
// Nothing may be left that the next start would read as this machine's
// identifier, neither a short machine-id nor its temporary file.
TEST(Identity, FullDiskLeavesNoPartialMachineId) {
  fakePath path(false);
  tempDir dir;
  std::string state = dir / "state";
  identity first;
  {
    testing::fileSizeLimit limit(16);
    first = machineIdentity(state);
  }
  EXPECT_TRUE(prefixedHex(first.AgentID, "win-", 8)) << first.AgentID;
  EXPECT_FALSE(std::filesystem::exists(state + "/machine-id"))
      << "left: '" << readText(state + "/machine-id") << "'";
  EXPECT_FALSE(std::filesystem::exists(state + "/machine-id.tmp"));

  // With room again the next start saves a whole identifier and keeps it.
  identity second = machineIdentity(state);
  std::string mid = readText(state + "/machine-id");
  EXPECT_TRUE(prefixedHex(mid, "", 32)) << mid;
  EXPECT_EQ(second.AgentID, agentIdOf("windows", mid));
  EXPECT_EQ(machineIdentity(state).AgentID, second.AgentID);
}

TEST(Identity, UnwritableStateFolderStillGivesAnId) {
  fakePath path(false);
  tempDir dir;
  writeText(dir / "file", "x");
  identity id = machineIdentity(dir / "file/sub");
  EXPECT_TRUE(prefixedHex(id.AgentID, "win-", 8)) << id.AgentID;
}

TEST(HostOf, TakesTheHostPart) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://edr.example.com:8443/base/path", "edr.example.com"},
      {"http://edr.example.com", "edr.example.com"},
      {"http://edr.example.com/x", "edr.example.com"},
      {"https://[2001:db8::1]:443/x", "2001:db8::1"},
      {"https://[2001:db8::1]/x", "[2001:db8::1]"},
      {"10.0.0.5:9000", "10.0.0.5"},
      {"edr.example.com", "edr.example.com"},
      {"https://[::1", "[::1"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(hostOf(c.in), c.want) << c.in;
}

TEST(LocalIP, FindsTheRouteWithoutSending) {
  EXPECT_EQ(localIP("http://127.0.0.1:8080"), "127.0.0.1");
  EXPECT_EQ(localIP("https://[::1]:8443/base"), "::1");
  EXPECT_EQ(localIP("https://no-such-host.invalid"), "");
}

}  // namespace
}  // namespace de::machine
