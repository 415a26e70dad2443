// Who may read what the installer wrote: on POSIX the owner alone, the
// stand-in for Windows' SYSTEM-and-Administrators list (which Wine cannot
// store, so the Windows side is checked on Windows itself).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/service-host/host_settings.h"
#include "agent/service-host/install_settings.h"
#include "service-host/install_data.h"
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
      applyInstallSettings(testing::installData(state, "server=https://a\ntoken=tok\npath=x"), note)
          .ok());
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(modeOf(configPath(state)), 0600u);
  EXPECT_EQ(modeOf(hostSettingsPath(state)), 0600u);
}

uid_t ownerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// A state folder, its log folder and log file made beforehand by another
// account become the running account's, and only it gets in.
TEST(InstallAccess, WhatAnotherAccountMadeBeforeBecomesOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give files to another account";
  const uid_t other = 65534;
  testing::tempFolder dir;
  std::string state = dir / "DiviDAZ";
  std::string logs = state + "/logs";
  ASSERT_EQ(mkdir(state.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(logs.c_str(), 0777), 0);
  testing::spill(logPath(state), "plantado\n");
  for (const std::string& p : {state, logs, logPath(state)}) {
    ASSERT_EQ(chown(p.c_str(), other, other), 0) << p;
    ASSERT_EQ(chmod(p.c_str(), 0777), 0) << p;
  }
  std::string note;
  error e = applyInstallSettings(testing::installData(state, "server=https://a\ntoken=tok\npath=x"),
                                 note);
  ASSERT_TRUE(e.ok()) << e.message;
  for (const std::string& p : {state, logs, logPath(state), configPath(state)}) {
    EXPECT_EQ(ownerOf(p), geteuid()) << p;
  }
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(modeOf(logs), 0700u);
  EXPECT_EQ(modeOf(logPath(state)), 0600u);
}

}  // namespace
}  // namespace de::service
