// Which names of an alert folder the agent may open, and which file may carry
// on a record's, over real links and files of another account: a folder
// other users may create names in must not lead the agent, running as root,
// to a file they may not read, nor pass their copy off as the sensor's.
#include "agent/collection/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/collection/glob.h"
#include "support/temp_dir.h"

namespace de::collection {
namespace {

using testing::tempDir;

constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 65533;

// One thing to make in the fixture folder, in order.
struct entry {
  enum kindOf { file, symlink, hardlink, copy, folder, fifo, rename } kind;
  const char* name;
  const char* target = "";  // what a link names, what a copy or a rename starts from
  uid_t owner = kRoot;
};

// Every row's folder starts with the sensor's alert file and, out of
// everyone's reach, the root-only file an attacker wants read.
const std::string kAlerts = "{\"a\":1}\n{\"a\":2}\n";
const std::string kSecret = "root:$6$hash:19000:0:99999:7:::\n";

bool make(const std::string& dir, const entry& e) {
  const std::string path = dir + "/" + e.name;
  const std::string target = dir + "/" + e.target;
  bool ok = true;
  switch (e.kind) {
    case entry::file:
      testing::writeText(path, kAlerts);
      break;
    case entry::copy:
      testing::writeText(path, testing::readText(target));
      break;
    case entry::symlink:
      ok = ::symlink(e.target, path.c_str()) == 0;
      break;
    case entry::hardlink:
      ok = ::link(target.c_str(), path.c_str()) == 0;
      break;
    case entry::folder:
      ok = ::mkdir(path.c_str(), 0755) == 0;
      break;
    case entry::fifo:
      ok = ::mkfifo(path.c_str(), 0644) == 0;
      break;
    case entry::rename:
      return ::rename(target.c_str(), path.c_str()) == 0;
  }
  return ok && ::lchown(path.c_str(), e.owner, e.owner) == 0;
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another account need root to make";
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    testing::writeText(dir / "alerts.json", kAlerts);
    testing::writeText(dir / "secret", kSecret);
    ASSERT_EQ(::chmod((dir / "secret").c_str(), 0600), 0);
  }
  void build(const std::vector<entry>& entries, const std::string& row) {
    for (const entry& e : entries) ASSERT_TRUE(make(dir.path, e)) << row << ": " << e.name;
  }
  tempDir dir;
};

TEST_F(Trust, LinksAreFollowedOnlyWhenTheyLiftNoRights) {
  struct row {
    const char* what;
    std::vector<entry> make;
    const char* name;
    bool followed;
  } rows[] = {
      {"the sensor's own file", {}, "alerts.json", true},
      {"another account's plain file", {{entry::file, "x.json", "", kNobody}}, "x.json", true},
      {"the sensor's latest link",
       {{entry::symlink, "latest.json", "alerts.json", kRoot}},
       "latest.json",
       true},
      {"a user's link to the user's own file",
       {{entry::file, "mine", "", kNobody}, {entry::symlink, "zz.json", "mine", kNobody}},
       "zz.json",
       true},
      {"a user's link to the root-only file",
       {{entry::symlink, "zz.json", "secret", kNobody}},
       "zz.json",
       false},
      {"a user's link to the sensor's file",
       {{entry::symlink, "zz.json", "alerts.json", kNobody}},
       "zz.json",
       false},
      {"a user's link by its absolute path",
       {{entry::symlink, "zz.json", "", kNobody}},  // target filled in below
       "zz.json",
       false},
      {"a user's link to a third account's file",
       {{entry::file, "theirs", "", kOther}, {entry::symlink, "zz.json", "theirs", kNobody}},
       "zz.json",
       false},
      {"root's link to a user's link to the root-only file",
       {{entry::symlink, "hop", "secret", kNobody}, {entry::symlink, "latest.json", "hop", kRoot}},
       "latest.json",
       false},
      {"a user's link to root's link to the root-only file",
       {{entry::symlink, "hop", "secret", kRoot}, {entry::symlink, "zz.json", "hop", kNobody}},
       "zz.json",
       false},
      {"root's link to root's link",
       {{entry::symlink, "hop", "alerts.json", kRoot},
        {entry::symlink, "latest.json", "hop", kRoot}},
       "latest.json",
       true},
  };
  int n = 0;
  for (const row& r : rows) {
    const std::string sub = dir / std::to_string(n++);
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    testing::writeText(sub + "/alerts.json", kAlerts);
    testing::writeText(sub + "/secret", kSecret);
    ASSERT_EQ(::chmod((sub + "/secret").c_str(), 0600), 0);
    for (entry e : r.make) {
      const std::string absolute = sub + "/secret";
      if (e.kind == entry::symlink && e.target[0] == '\0') e.target = absolute.c_str();
      ASSERT_TRUE(make(sub, e)) << r.what << ": " << e.name;
    }
    const std::string path = sub + "/" + r.name;
    platform::fileInfo info;
    ASSERT_TRUE(platform::statFile(path, info).ok()) << r.what;
    EXPECT_TRUE(info.regular) << r.what;
    error e = mayFollow(path, info);
    EXPECT_EQ(e.ok(), r.followed) << r.what << ": " << e.message;
    if (!e.ok()) {
      EXPECT_NE(e.message.find(path), std::string::npos) << r.what << ": " << e.message;
    }
  }
}

// A rotation leaves the record's file under another name, or only a copy;
// the search may take a file as the continuation only when it is the
// sensor's kind of file, and, outside the glob, that very file.
TEST_F(Trust, OnlyTheSensorsOwnFileCarriesOnARecord) {
  struct row {
    const char* what;
    std::vector<entry> make;  // after the record's file was looked at
    const char* candidate;
    bool listed;
    bool restarted;  // the record was reloaded: no owner, no identity
    bool continues;
  } rows[] = {
      {"renamed along the glob's chain",
       {{entry::rename, "alerts.json.1", "alerts.json"}},
       "alerts.json.1",
       true,
       false,
       true},
      {"renamed out of the glob",
       {{entry::rename, "old.txt", "alerts.json"}},
       "old.txt",
       false,
       false,
       true},
      {"the sensor's copy in the glob",
       {{entry::copy, "alerts.json.1", "alerts.json"}},
       "alerts.json.1",
       true,
       false,
       true},
      {"the sensor's copy out of the glob",
       {{entry::copy, "old.txt", "alerts.json"}},
       "old.txt",
       false,
       false,
       true},
      {"a hard link of another root file, out of the glob",
       {{entry::copy, "other", "alerts.json"}, {entry::hardlink, "old.txt", "other"}},
       "old.txt",
       false,
       false,
       false},
      {"a hard link of another root file, in the glob",
       {{entry::copy, "other", "alerts.json"}, {entry::hardlink, "old.json", "other"}},
       "old.json",
       true,
       false,
       true},
      {"after a restart, a hard link out of the glob",
       {{entry::hardlink, "alerts.txt", "alerts.json"}},
       "alerts.txt",
       false,
       true,
       false},
      {"a user's copy in the glob",
       {{entry::copy, "decoy.json", "alerts.json", kNobody}},
       "decoy.json",
       true,
       false,
       false},
      {"a user's copy out of the glob",
       {{entry::copy, "decoy.txt", "alerts.json", kNobody}},
       "decoy.txt",
       false,
       false,
       false},
      {"root's link to the file, out of the glob",
       {{entry::symlink, "latest.txt", "alerts.json"}},
       "latest.txt",
       false,
       false,
       false},
      {"root's link to the file, in the glob",
       {{entry::symlink, "latest.json", "alerts.json"}},
       "latest.json",
       true,
       false,
       false},
      {"a hard link of the file, out of the glob",
       {{entry::hardlink, "alerts.txt", "alerts.json"}},
       "alerts.txt",
       false,
       false,
       true},
      {"a FIFO in the glob", {{entry::fifo, "pipe.json", ""}}, "pipe.json", true, false, false},
      {"a folder in the glob", {{entry::folder, "d.json", ""}}, "d.json", true, false, false},
      {"after a restart, the sensor's copy out of the glob",
       {{entry::copy, "old.txt", "alerts.json"}},
       "old.txt",
       false,
       true,
       true},
      {"after a restart, a user's copy in the glob",
       {{entry::copy, "decoy.json", "alerts.json", kNobody}},
       "decoy.json",
       true,
       true,
       false},
  };
  int n = 0;
  for (const row& r : rows) {
    const std::string sub = dir / std::to_string(n++);
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    testing::writeText(sub + "/alerts.json", kAlerts);
    platform::fileInfo record;
    ASSERT_TRUE(platform::statFile(sub + "/alerts.json", record).ok());
    ASSERT_TRUE(record.owner.known() && record.id.known()) << r.what;
    if (r.restarted) record = platform::fileInfo{};
    for (const entry& e : r.make) ASSERT_TRUE(make(sub, e)) << r.what << ": " << e.name;
    platform::fileInfo candidate;
    ASSERT_TRUE(platform::statFile(sub + "/" + r.candidate, candidate).ok()) << r.what;
    EXPECT_EQ(mayContinue(record, candidate, r.listed), r.continues) << r.what;
  }
}

// Where the pattern's folder is itself a wildcard, a name there is anyone's
// choice: a link among the folders is entered on the same rule as a link to
// a file.
TEST_F(Trust, TheGlobEntersLinkedFoldersOnTheLinkRule) {
  const std::string hidden = dir / "hidden";
  ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
  testing::writeText(hidden + "/alerts.json", kSecret);
  ASSERT_EQ(::mkdir((dir / "logs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "logs/a").c_str(), 0755), 0);
  testing::writeText(dir / "logs/a/alerts.json", kAlerts);
  build({{entry::symlink, "logs/evil", "../hidden", kNobody},
         {entry::symlink, "logs/current", "a", kRoot}},
        "folders");
  std::vector<std::string> got = expandGlob(dir / "logs/*/alerts.json");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{dir / "logs/a/alerts.json",
                                           dir / "logs/current/alerts.json"}));
  // The folder the pattern names outright is the operator's own choice.
  EXPECT_EQ(expandGlob(dir / "logs/evil/*.json"),
            std::vector<std::string>{dir / "logs/evil/alerts.json"});
}

TEST(FileId, UnknownNeverEqualsAndAllOfTheIdCounts) {
  using platform::fileId;
  struct row {
    const char* what;
    fileId a, b;
    bool equal;
  } rows[] = {
      {"both unknown", {}, {}, false},
      {"unknown volume given, index 0 on both", {7, 0, 0}, {7, 0, 0}, false},
      {"the same 64-bit index", {7, 42, 0}, {7, 42, 0}, true},
      {"the same 128-bit id", {7, 42, 9}, {7, 42, 9}, true},
      {"the upper halves differ", {7, 42, 9}, {7, 42, 8}, false},
      {"only the upper half set", {7, 0, 9}, {7, 0, 9}, true},
      {"the volumes differ", {7, 42, 0}, {8, 42, 0}, false},
      {"the indexes differ", {7, 42, 0}, {7, 43, 0}, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(r.a == r.b, r.equal) << r.what;
    EXPECT_EQ(r.a != r.b, !r.equal) << r.what;
  }
}

}  // namespace
}  // namespace de::collection
