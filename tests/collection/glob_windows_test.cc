// Alert-source patterns as Windows users write them: backslashes, forward
// slashes or both, a drive prefix, wildcards in folder elements, and names
// that are not ASCII. Results are the found folder joined with the name by
// the platform's join, so they come out with backslashes.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/collection/glob.h"
#include "agent/platform/platform.h"

namespace de::collection {
namespace {

namespace fs = std::filesystem;

class WindowsGlob : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    unsigned char r[3];
    platform::randomBytes(r, sizeof r);
    auto u8 =
        (fs::path(base) / ("de-glob-" + std::to_string(r[0] << 16 | r[1] << 8 | r[2]))).u8string();
    root_.assign(u8.begin(), u8.end());
    for (const char* d : {"wazuh", "rustinel", "sensor-ção", "sensor-日本"}) {
      ASSERT_TRUE(platform::makeDirs(path(d), 0755).ok()) << d;
    }
    for (const char* f :
         {"wazuh\\alerts.json", "wazuh\\alerts-1.json", "wazuh\\notes.txt", "rustinel\\events.log",
          "sensor-ção\\alertas-máquina.json", "sensor-日本\\警告.json"}) {
      ASSERT_TRUE(platform::writeFileSync(path(f), "{}\n", 0644).ok()) << f;
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::path(std::u8string(root_.begin(), root_.end())), ec);
  }
  std::string path(const std::string& rel) const { return root_ + "\\" + rel; }
  std::vector<std::string> glob(const std::string& pattern) {
    std::vector<std::string> v = expandGlob(pattern);
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<std::string> paths(std::initializer_list<const char*> rel) {
    std::vector<std::string> v;
    for (const char* r : rel) v.push_back(path(r));
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string root_;  // UTF-8, with backslashes
};

TEST_F(WindowsGlob, BothSeparatorsAndNonAsciiNames) {
  std::string root = root_;
  std::string forward = root;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  struct row {
    std::string pattern;
    std::vector<std::string> want;
  };
  for (const row& r : std::vector<row>{
           {root + "\\wazuh\\alerts*.json", paths({"wazuh\\alerts.json", "wazuh\\alerts-1.json"})},
           {forward + "/wazuh/alerts*.json", paths({"wazuh\\alerts.json", "wazuh\\alerts-1.json"})},
           {root + "/wazuh\\alerts-?.json", paths({"wazuh\\alerts-1.json"})},
           {root + "\\*\\*.json",
            paths({"wazuh\\alerts.json", "wazuh\\alerts-1.json", "sensor-ção\\alertas-máquina.json",
                   "sensor-日本\\警告.json"})},
           {root + "\\sensor-*\\*",
            paths({"sensor-ção\\alertas-máquina.json", "sensor-日本\\警告.json"})},
           {root + "\\sensor-ção\\alertas-*.json", paths({"sensor-ção\\alertas-máquina.json"})},
           {root + "\\rustinel\\events.log", paths({"rustinel\\events.log"})},
           {root + "\\[rw]*\\*.log", paths({"rustinel\\events.log"})},
           // Names listed in a folder are compared case-sensitively.
           {root + "\\wazuh\\ALERTS*.json", {}},
           // The folders before the first wildcard are taken as the file
           // system finds them, case-insensitively on Windows.
           {root + "\\WAZUH\\alerts-*.json", {path("WAZUH\\alerts-1.json")}},
           {root + "\\nada\\*.json", {}},
       }) {
    EXPECT_EQ(glob(r.pattern), r.want) << r.pattern;
  }
}

TEST_F(WindowsGlob, DriveRootKeepsItsSeparator) {
  // "C:\*" lists the drive's root, not the current folder of drive C.
  wchar_t windir[MAX_PATH];
  GetWindowsDirectoryW(windir, MAX_PATH);
  std::string drive(1, char(windir[0]));
  std::vector<std::string> got = expandGlob(drive + ":\\*");
  EXPECT_FALSE(got.empty());
  for (const std::string& p : got) EXPECT_EQ(p.substr(0, 3), drive + ":\\") << p;
}

}  // namespace
}  // namespace de::collection
