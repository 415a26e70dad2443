#include "agent/collection/glob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace de::collection {
namespace {

TEST(MatchElement, Table) {
  struct tc {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*", "alerts.json", true},
      {"*", "", true},
      {"*", ".hidden", true},
      {"*.json", "alerts.json", true},
      {"*.json", "alerts.json.1", false},
      {"*.json", "alerts.JSON", false},  // case-sensitive
      {"alerts*", "alerts", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyycd", false},
      {"a**c", "abbc", true},
      {"a*c", "acbc", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "\xC3\xA9", true},  // one character, two bytes
      {"??", "\xC3\xA9", false},
      {"?", "\xFF", true},
      {"a?c", "abc", true},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]", "\xC3\xA9", true},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
      {"[a-cx-z]", "y", true},
      {"[a]]", "a]", true},
      {"[^^]", "^", false},
      {"[!a]", "!", true},  // only '^' negates
      {"x-y", "x-y", true},
      {"]", "]", true},
      {"a\\b", "a\\b", true},  // the backslash is no escape
      {"\\*", "\\x", true},
      {"alerts-2024-0[1-9].json", "alerts-2024-03.json", true},
      {"alerts-2024-0[1-9].json", "alerts-2024-10.json", false},
      {"*[0-9]", "log7", true},
      {"*[0-9]", "log", false},
      // Malformed patterns match nothing, not even what a prefix would.
      {"[", "[", false},
      {"[a", "a", false},
      {"[]", "]", false},
      {"[]a]", "a", false},
      {"[^]", "x", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"[a-", "a", false},
      {"x*[", "xy", false},
      {"*[\xFF]", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchElement(c.pattern, c.name), c.want)
        << "pattern " << c.pattern << " name " << c.name;
  }
  EXPECT_FALSE(matchElement("*", "a/b"));  // no wildcard crosses a separator
  EXPECT_FALSE(matchElement("a?b", "a/b"));
}

class GlobFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/de-glob-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"logs", "logs/a", "logs/b", "logs/B", "logs/a/inner", "other", "locked",
                          "logs/folder.json"})
      ASSERT_EQ(::mkdir((root_ + "/" + d).c_str(), 0755), 0) << d;
    for (const char* f :
         {"logs/alerts.json", "logs/alerts.json.1", "logs/Alerts.json", "logs/a/alerts.json",
          "logs/b/alerts.json", "logs/B/alerts.json", "logs/a/inner/alerts.json", "logs/a/x.log",
          "other/alerts.json", "locked/alerts.json", "logs/[x].txt"})
      std::ofstream(root_ + "/" + f) << "x\n";
  }
  void TearDown() override {
    ::chmod((root_ + "/locked").c_str(), 0755);
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  std::vector<std::string> glob(const std::string& pattern) {
    auto v = expandGlob(pattern);
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<std::string> paths(std::initializer_list<const char*> rel) {
    std::vector<std::string> v;
    for (const char* r : rel) v.push_back(root_ + "/" + r);
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string root_;
};

TEST_F(GlobFolder, FilesInOneFolder) {
  EXPECT_EQ(glob(root_ + "/logs/*.json"),
            paths({"logs/alerts.json", "logs/Alerts.json", "logs/folder.json"}));
  EXPECT_EQ(glob(root_ + "/logs/a*.json"), paths({"logs/alerts.json"}));
  EXPECT_EQ(glob(root_ + "/logs/alerts.json*"), paths({"logs/alerts.json", "logs/alerts.json.1"}));
  EXPECT_EQ(glob(root_ + "/logs/**.json.?"), paths({"logs/alerts.json.1"}));
  EXPECT_EQ(glob(root_ + "/logs/*.nothing"), paths({}));
}

TEST_F(GlobFolder, WildcardsInFolderElements) {
  EXPECT_EQ(glob(root_ + "/logs/?/alerts.json"),
            paths({"logs/a/alerts.json", "logs/b/alerts.json", "logs/B/alerts.json"}));
  EXPECT_EQ(glob(root_ + "/logs/[a-z]/alerts.json"),
            paths({"logs/a/alerts.json", "logs/b/alerts.json"}));
  EXPECT_EQ(glob(root_ + "/logs/[^a-z]/alerts.json"), paths({"logs/B/alerts.json"}));
  EXPECT_EQ(glob(root_ + "/*/alerts.json"),
            paths({"logs/alerts.json", "other/alerts.json", "locked/alerts.json"}));
  // An element after the wildcard is compared with the listed names, so
  // letter case counts there even on a file system that ignores it.
  EXPECT_EQ(glob(root_ + "/*/ALERTS.json"), paths({}));
  EXPECT_EQ(glob(root_ + "/l*/a/inner/*.json"), paths({"logs/a/inner/alerts.json"}));
  // A star never crosses a separator.
  EXPECT_EQ(glob(root_ + "/logs/*.log"), paths({}));
}

TEST_F(GlobFolder, LiteralPatternsAndMalformedOnes) {
  EXPECT_EQ(glob(root_ + "/logs/alerts.json"), paths({"logs/alerts.json"}));
  EXPECT_EQ(glob(root_ + "/logs/missing.json"), paths({}));
  // Without wildcards the text is given back as written, not cleaned.
  EXPECT_EQ(glob(root_ + "/logs//alerts.json"),
            std::vector<std::string>{root_ + "/logs//alerts.json"});
  EXPECT_EQ(glob(root_ + "/logs/["), paths({}));
  EXPECT_EQ(glob(root_ + "/logs/[x.json"), paths({}));
  EXPECT_EQ(glob(root_ + "/lo[gs/*.json"), paths({}));
  EXPECT_EQ(glob(root_ + "/logs/[[]x].txt"), paths({"logs/[x].txt"}));
  // Results are cleaned joins of the folder and the name.
  EXPECT_EQ(glob(root_ + "/logs/./a/../alerts.j?on"), paths({"logs/alerts.json"}));
  EXPECT_EQ(glob(root_ + "//logs//a*.json"), paths({"logs/alerts.json"}));
}

TEST_F(GlobFolder, RelativePatterns) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir((root_ + "/logs").c_str()), 0);
  auto rel = glob("*.json");
  auto sub = glob("?/alerts.json");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(rel, (std::vector<std::string>{"Alerts.json", "alerts.json", "folder.json"}));
  EXPECT_EQ(sub, (std::vector<std::string>{"B/alerts.json", "a/alerts.json", "b/alerts.json"}));
}

TEST_F(GlobFolder, FilesAndUnlistableFoldersAddNothing) {
  // A match that is a file cannot hold the next element.
  EXPECT_EQ(glob(root_ + "/logs/a*/alerts.json"), paths({"logs/a/alerts.json"}));
  EXPECT_EQ(glob(root_ + "/logs/alerts.json/*"), paths({}));
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0), 0);
  EXPECT_EQ(glob(root_ + "/*/alerts.json"), paths({"logs/alerts.json", "other/alerts.json"}));
  EXPECT_EQ(glob(root_ + "/locked/*.json"), paths({}));
}

}  // namespace
}  // namespace de::collection
