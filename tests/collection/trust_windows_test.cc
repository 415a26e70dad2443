// The link and owner rules through the Windows platform layer: hard links
// and file identities by the real system calls, symbolic links and
// junctions where the system makes them. What cannot be made here is said
// in the output with the reason, and the README says how to check it on
// Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/collection/trust.h"
#include "agent/platform/platform.h"

namespace de::collection {
namespace {

namespace fs = std::filesystem;

struct folder {
  fs::path root;
  folder() {
    unsigned char r[3];
    platform::randomBytes(r, sizeof r);
    root =
        fs::temp_directory_path() / ("de-trust-" + std::to_string(r[0] << 16 | r[1] << 8 | r[2]));
    fs::create_directories(root);
  }
  ~folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string operator/(const char* name) const { return (root / name).string(); }
};

void write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(platform::writeFileSync(path, text, 0644).ok()) << path;
}

// A hard link is the file itself under a second name: one identity, two
// names counted, and the read handle names the same file the status does
// (the pass compares the two).
TEST(WindowsTrust, HardLinksAndCopiesByTheirIdentity) {
  folder d;
  write(d / "alerts.json", "{\"a\":1}\n");
  std::error_code ec;
  fs::create_hard_link(d / "alerts.json", d / "alerts.txt", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(fs::copy_file(d / "alerts.json", d / "copy.txt", ec)) << ec.message();

  platform::fileInfo file, link, copy;
  ASSERT_TRUE(platform::statFile(d / "alerts.json", file).ok());
  ASSERT_TRUE(platform::statFile(d / "alerts.txt", link).ok());
  ASSERT_TRUE(platform::statFile(d / "copy.txt", copy).ok());
  EXPECT_TRUE(file.id.known());
  EXPECT_EQ(file.id, link.id);
  EXPECT_NE(file.id, copy.id);
  EXPECT_EQ(file.links, 2u);
  EXPECT_EQ(copy.links, 1u);
  for (const platform::fileInfo* i : {&file, &link, &copy}) {
    EXPECT_TRUE(i->regular);
    EXPECT_FALSE(i->isLink);
    EXPECT_FALSE(i->isDir);
    EXPECT_TRUE(mayFollow(d / "alerts.txt", *i).ok());
  }
  std::string got;
  platform::fileId read;
  ASSERT_TRUE(platform::readAt(d / "alerts.txt", 0, 100, got, 0, &read).ok());
  EXPECT_EQ(read, file.id);

  platform::fileInfo folderInfo;
  ASSERT_TRUE(platform::statFile(d.root.string(), folderInfo).ok());
  EXPECT_TRUE(folderInfo.isDir);
  EXPECT_FALSE(folderInfo.regular);

  if (!file.owner.known()) {
    GTEST_SKIP() << "the system keeps no owner, so the move search's owner rule cannot be "
                    "shown here; it is tested on Linux";
  }
  std::cout << "owner of a file made here: " << file.owner.name << "\n";
  EXPECT_EQ(file.owner, copy.owner);
  // Out of the glob a file with a second name carries on only when it is
  // the very file; a copy, with one name, may.
  std::error_code ec2;
  fs::create_hard_link(d / "copy.txt", d / "copy2.txt", ec2);
  ASSERT_FALSE(ec2) << ec2.message();
  ASSERT_TRUE(platform::statFile(d / "copy.txt", copy).ok());
  EXPECT_EQ(copy.links, 2u);
  EXPECT_TRUE(mayContinue(file, link, false));
  EXPECT_FALSE(mayContinue(file, copy, false));
  EXPECT_TRUE(mayContinue(file, copy, true));
}

// A symbolic link and a junction are told from what they lead to, and the
// status goes on to the target. Followed here they are: this process owns
// both the link and its target.
TEST(WindowsTrust, LinksAreToldFromTheirTargets) {
  folder d;
  write(d / "alerts.json", "{\"a\":1}\n");
  fs::create_directories(d / "logs");
  std::error_code fileErr, dirErr;
  fs::create_symlink(d / "alerts.json", d / "latest.json", fileErr);
  fs::create_directory_symlink(d / "logs", d / "current", dirErr);
  if (fileErr && dirErr) {
    GTEST_SKIP() << "symbolic links cannot be made here (" << fileErr.message()
                 << "), and Wine has no junctions; the link rule is tested on Linux, and the "
                    "README says how to check it on Windows";
  }
  if (!fileErr) {
    platform::fileInfo info, target;
    ASSERT_TRUE(platform::statFile(d / "latest.json", info).ok());
    ASSERT_TRUE(platform::statFile(d / "alerts.json", target).ok());
    EXPECT_TRUE(info.isLink);
    EXPECT_TRUE(info.regular);
    EXPECT_EQ(info.id, target.id);
    if (info.owner.known()) {
      EXPECT_TRUE(mayFollow(d / "latest.json", info).ok());
    } else {
      std::cout << "not checked: no owner kept, so a link's owner cannot be weighed here\n";
    }
  }
  if (!dirErr) {
    platform::fileInfo info;
    ASSERT_TRUE(platform::statFile(d / "current", info).ok());
    EXPECT_TRUE(info.isLink);
    EXPECT_TRUE(info.isDir);
  }
}

}  // namespace
}  // namespace de::collection
