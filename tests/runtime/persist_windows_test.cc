// Where the agent's files land on Windows, and the atomic rewrite there:
// keys.json goes through the platform's join (which cleans the folder text),
// state.json is the folder text, a backslash and the name; a rewrite replaces
// the old file even when a leftover temporary copy is read-only.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/collection/read_state.h"
#include "agent/io/files.h"
#include "agent/platform/platform.h"
#include "agent/protocol/key_store.h"

namespace de {
namespace {

namespace fs = std::filesystem;

fs::path native(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

struct tempDir {
  std::string path;
  tempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    unsigned char r[3];
    platform::randomBytes(r, sizeof r);
    auto u8 = (fs::path(base) / ("de-persist-ção-" + std::to_string(r[0] << 16 | r[1] << 8 | r[2])))
                  .u8string();
    path.assign(u8.begin(), u8.end());
  }
  ~tempDir() {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(native(path), ec))
      SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(native(path), ec);
  }
};

std::string read(const std::string& path) {
  std::string out;
  EXPECT_TRUE(platform::readWholeFile(path, out).ok()) << path;
  return out;
}

TEST(WindowsPersist, KeysUseTheCleanJoinStateThePlainOne) {
  struct row {
    std::string state, keys, stateFile;
  };
  for (const row& r : std::vector<row>{
           {"C:\\ProgramData\\DiviDAZ", "C:\\ProgramData\\DiviDAZ\\keys.json",
            "C:\\ProgramData\\DiviDAZ\\state.json"},
           {"C:/dados/agente/", "C:\\dados\\agente\\keys.json", "C:/dados/agente/\\state.json"},
           {"D:\\a\\.\\b", "D:\\a\\b\\keys.json", "D:\\a\\.\\b\\state.json"},
       }) {
    EXPECT_EQ(protocol::keysPath(r.state), r.keys) << r.state;
    EXPECT_EQ(collection::statePath(r.state), r.stateFile) << r.state;
  }
}

TEST(WindowsPersist, RewriteReplacesTheFileInANewFolder) {
  tempDir dir;
  std::string state = platform::pathJoin(dir.path, "estado/máquina");
  const std::string stateFile = collection::statePath(state);
  ASSERT_TRUE(writeJSON(stateFile, R"({"a":1})").ok());
  EXPECT_EQ(read(state + "\\state.json"), R"({"a":1})");
  // A leftover temporary file, read-only, does not stop the next rewrite.
  std::wstring tmp = native(stateFile + ".tmp").wstring();
  ASSERT_TRUE(platform::writeFileSync(stateFile + ".tmp", "old", 0444).ok());
  ASSERT_TRUE(GetFileAttributesW(tmp.c_str()) & FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(writeJSON(stateFile, R"({"a":2})").ok());
  EXPECT_EQ(read(stateFile), R"({"a":2})");
  EXPECT_EQ(GetFileAttributesW(tmp.c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(writeJSON(protocol::keysPath(state), R"({"k":1})").ok());
  EXPECT_EQ(read(platform::pathJoin(state, "keys.json")), R"({"k":1})");
}

TEST(WindowsPersist, FailedRenameKeepsThePreviousFile) {
  tempDir dir;
  std::string file = platform::pathJoin(dir.path, "state.json");
  // A folder where the file should be makes the rename fail.
  ASSERT_TRUE(platform::makeDirs(file, 0755).ok());
  EXPECT_FALSE(writeJSON(file, "{}").ok());
  platform::fileInfo info;
  ASSERT_TRUE(platform::statFile(file, info).ok());
  EXPECT_TRUE(info.isDir);
  EXPECT_EQ(read(file + ".tmp"), "{}");
}

}  // namespace
}  // namespace de
