// Files put in place together: a failure at any point leaves the earlier set
// as it was, with no temporary file behind. The failures are real ones: a
// folder where a temporary file or a target should go.

#include "agent/service-host/paired_write.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "service-host/temp_folder.h"

namespace de::service {
namespace {

using testing::slurp;
using testing::spill;
using testing::tempFolder;

TEST(PairedWrite, AFailureAnywhereLeavesTheEarlierFiles) {
  const struct {
    const char* name;
    bool firstThere;      // agent.json there before
    const char* blocked;  // made a folder: the write or the rename there fails
  } cases[] = {
      {"both written", true, nullptr},
      {"both written, the first new", false, nullptr},
      {"the second's rename fails: the first put back", true, "service.conf"},
      {"the second's rename fails: the new first removed", false, "service.conf"},
      {"the first is a folder", false, "agent.json"},
      {"the second's temporary file cannot be written", true, "service.conf.tmp"},
      {"the first's temporary file cannot be written", false, "agent.json.tmp"},
  };
  for (const auto& c : cases) {
    tempFolder dir;
    std::string first = dir / "agent.json", second = dir / "service.conf";
    std::string blocked = c.blocked ? c.blocked : "";
    if (c.firstThere) spill(first, "old agent");
    if (blocked != "service.conf") spill(second, "old mode");
    if (c.blocked) {
      std::filesystem::create_directory(dir / blocked);
      spill(dir / blocked + "/inside", "x");  // a folder with something in it
    }
    error e = writeTogether({{first, "new agent"}, {second, "new mode"}});
    if (!c.blocked) {
      ASSERT_TRUE(e.ok()) << c.name << ": " << e.message;
      EXPECT_EQ(slurp(first), "new agent") << c.name;
      EXPECT_EQ(slurp(second), "new mode") << c.name;
    } else {
      EXPECT_FALSE(e.ok()) << c.name;
      EXPECT_NE(e.message.find("nothing was changed"), std::string::npos)
          << c.name << ": " << e.message;
      if (c.firstThere) {
        EXPECT_EQ(slurp(first), "old agent") << c.name;
      } else if (blocked != "agent.json") {
        EXPECT_FALSE(std::filesystem::exists(first)) << c.name;
      }
      if (blocked != "service.conf") {
        EXPECT_EQ(slurp(second), "old mode") << c.name;
      }
      EXPECT_TRUE(std::filesystem::is_directory(dir / c.blocked)) << c.name;
    }
    for (const char* tmp : {"agent.json.tmp", "service.conf.tmp"}) {
      if (blocked == tmp) continue;
      EXPECT_FALSE(std::filesystem::exists(dir / tmp)) << c.name << ": " << tmp << " left";
    }
  }
}

}  // namespace
}  // namespace de::service
