// What the service host and the installer find in the state folder before
// they use it: service.conf read or refused, never taken for the agent when
// it is there and cannot be read, and links in the state or log folder
// refused rather than followed. Runs on Linux and under Wine.

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "agent/service-host/host_settings.h"
#include "agent/service-host/install_settings.h"
#include "service-host/install_data.h"
#include "service-host/temp_folder.h"

namespace de::service {
namespace {

using testing::slurp;
using testing::spill;
using testing::tempFolder;
namespace fs = std::filesystem;

// A symbolic link, or false where the system will not make one here.
bool linkTo(const fs::path& target, const fs::path& link, bool folder) {
  std::error_code ec;
  if (folder) {
    fs::create_directory_symlink(target, link, ec);
  } else {
    fs::create_symlink(target, link, ec);
  }
  return !ec && fs::is_symlink(fs::symlink_status(link, ec));
}

TEST(HostSettingsFile, OnlyAMissingFileMeansTheAgent) {
  const struct {
    const char* name;
    void (*make)(const std::string& conf);
    const char* says;  // nullptr: read
    bool relay;
  } cases[] = {
      {"no file", [](const std::string&) {}, nullptr, false},
      {"the agent", [](const std::string& c) { spill(c, "mode=agent\n"); }, nullptr, false},
      {"the relay", [](const std::string& c) { spill(c, "mode=relay\nserver=https://c\n"); },
       nullptr, true},
      {"a folder in its place", [](const std::string& c) { fs::create_directories(c); },
       "service.conf: ", false},
      {"a line it does not know", [](const std::string& c) { spill(c, "mode=relay\nx\n"); },
       "service.conf line 2", false},
  };
  for (const auto& c : cases) {
    tempFolder dir;
    c.make(hostSettingsPath(dir.path()));
    hostSettings s;
    s.relay = !c.relay;  // overwritten either way
    error e = loadHostSettings(dir.path(), s);
    if (!c.says) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message;
      EXPECT_EQ(s.relay, c.relay) << c.name;
    } else {
      EXPECT_FALSE(e.ok()) << c.name;
      EXPECT_NE(e.message.find(c.says), std::string::npos) << c.name << ": " << e.message;
    }
  }
}

TEST(HostSettingsFile, ALinkToNothingIsNotAMissingFile) {
  tempFolder dir;
  if (!linkTo(dir / "nowhere", hostSettingsPath(dir.path()), false)) {
    GTEST_SKIP() << "no symbolic links here";
  }
  hostSettings s;
  EXPECT_FALSE(loadHostSettings(dir.path(), s).ok());
}

TEST(StateFiles, MakesTheLogFolderAndRestrictsWhatIsThere) {
  tempFolder dir;
  std::string state = dir / "DiviDAZ";
  fs::create_directories(state);
  ASSERT_TRUE(secureStateFiles(state).ok());
  EXPECT_TRUE(fs::is_directory(fs::path(state) / "logs"));
  spill(logPath(state), "2026-01-01 00:00:00 [+] antes\n");
  error e = secureStateFiles(state);
  EXPECT_TRUE(e.ok()) << e.message;
  EXPECT_EQ(slurp(logPath(state)), "2026-01-01 00:00:00 [+] antes\n");
}

// Links planted where the host writes: each refused, and what they point
// to left as it was.
TEST(StateFiles, LinksAreRefusedNotFollowed) {
  const struct {
    const char* name;
    // Plants the link in the state folder; false when links cannot be made.
    bool (*plant)(const fs::path& state, const fs::path& elsewhere);
    const char* says;
  } cases[] = {
      {"the state folder is a link",
       [](const fs::path& state, const fs::path& elsewhere) {
         fs::remove(state);
         return linkTo(elsewhere, state, true);
       },
       "link"},
      {"the log folder is a link",
       [](const fs::path& state, const fs::path& elsewhere) {
         return linkTo(elsewhere, state / "logs", true);
       },
       "link"},
      {"the log file is a link",
       [](const fs::path& state, const fs::path& elsewhere) {
         fs::create_directories(state / "logs");
         return linkTo(elsewhere / "target.txt", state / "logs" / "agent.log", false);
       },
       "link"},
      {"the log file has a second name",
       [](const fs::path& state, const fs::path& elsewhere) {
         fs::create_directories(state / "logs");
         std::error_code ec;
         fs::create_hard_link(elsewhere / "target.txt", state / "logs" / "agent.log", ec);
         return !ec;
       },
       "hard links"},
  };
  for (const auto& c : cases) {
    tempFolder dir;
    fs::path state = dir.dir / "DiviDAZ", elsewhere = dir.dir / "elsewhere";
    fs::create_directories(state);
    fs::create_directories(elsewhere);
    spill((elsewhere / "target.txt").string(), "não é do agente\n");
    if (!c.plant(state, elsewhere)) {
      std::printf("skipped here (no such links on this system): %s\n", c.name);
      continue;
    }
    error e = secureStateFiles(state.string());
    EXPECT_FALSE(e.ok()) << c.name;
    EXPECT_NE(e.message.find(c.says), std::string::npos) << c.name << ": " << e.message;
    EXPECT_EQ(slurp((elsewhere / "target.txt").string()), "não é do agente\n") << c.name;
    EXPECT_FALSE(fs::exists(elsewhere / "logs")) << c.name;
    EXPECT_FALSE(fs::exists(elsewhere / "agent.json")) << c.name;

    // The installer refuses the same state folder and writes nothing there.
    std::string note;
    e = applyInstallSettings(
        testing::installData(state.string(), "server=https://a\ntoken=tok\npath=x"), note);
    EXPECT_FALSE(e.ok()) << c.name;
    EXPECT_FALSE(fs::exists(elsewhere / "agent.json")) << c.name;
    EXPECT_FALSE(fs::exists(elsewhere / "service.conf")) << c.name;
  }
}

}  // namespace
}  // namespace de::service
