// Who may read what the installer wrote: on POSIX the owner alone, the
// stand-in for Windows' SYSTEM-and-Administrators list (which Wine cannot
// store, so the Windows side is checked on Windows itself).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/service-host/host_settings.h"
#include "agent/service-host/install_settings.h"
#include "service-host/temp_folder.h"

namespace de::service {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(InstallAccess, OnlyTheOwnerGetsIn) {
  testing::tempFolder dir;
  std::string state = dir / "DiviDAZ";
  std::string note;
  ASSERT_TRUE(
      applyInstallSettings("state=" + state + "\nserver=https://a\ntoken=tok\npath=x\n", note)
          .ok());
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(modeOf(configPath(state)), 0600u);
  EXPECT_EQ(modeOf(hostSettingsPath(state)), 0600u);
}

}  // namespace
}  // namespace de::service
