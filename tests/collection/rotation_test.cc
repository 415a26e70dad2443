// The sensor's rotation habits against the agent's own pass and upload, with
// a server on 127.0.0.1 and a restart where a habit asks for one.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/collection/rotation.h"
#include "agent/diriver-edivu/config_complete.h"
#include "agent/runtime/agent.h"
#include "collection/agent_pass.h"
#include "collection/ingest_server.h"
#include "collection/rotation_habits.h"
#include "support/temp_dir.h"

namespace de::collection {
namespace {

using testing::ingestServer;
using testing::rotationHabit;
using testing::rotationRig;
using testing::tempDir;

TEST(Rotation, EveryHabitDeliversEachLineOnce) {
  ingestServer server;
  tempDir dir;
  std::unique_ptr<runtime::agent> agent;
  int round = 0;
  auto setUp = [&](const rotationHabit& h) {
    const std::string root = dir / std::to_string(round++);
    const std::string logs = root + "/logs";
    std::filesystem::create_directories(logs);
    sourceCfg s;
    s.Vendor = "wazuh";
    s.Path = logs + "/" + h.glob;
    s.Token = "nydo_test_token_abcdef";
    config c;
    c.Server = server.url();
    c.State = root + "/state";
    c.Interval = 5;
    c.Sources = {s};
    c = completeConfig(c, options{});
    server.clear();
    rotationRig r;
    r.dir = logs;
    agent = runtime::newAgent(c);
    r.pass = [&agent] {
      ::testing::internal::CaptureStdout();
      testing::collectFirstSource(*agent);
      ::testing::internal::GetCapturedStdout();
    };
    r.restart = [&agent, c] { agent = runtime::newAgent(c); };
    return r;
  };
  auto sent = [&] {
    std::vector<std::string> out;
    for (const auto& b : server.batches()) out.insert(out.end(), b.lines.begin(), b.lines.end());
    return out;
  };
  testing::runRotationHabits(setUp, sent);
}

// A numbered chain shifted while a pass looks at the folder, one name after
// the other, shows the pass one file under two names: read under both, its
// lines would go twice. The pass keeps the name it looked at last, and the
// record goes on there. The looks here come between the renames, as they do
// in a pass the sensor overtakes.
TEST(Rotation, AFileSeenUnderTwoNamesIsReadUnderOne) {
  for (int overtaken = 1; overtaken <= 2; overtaken++) {
    SCOPED_TRACE("renamed after the pass looked at " + std::to_string(overtaken) + " name(s)");
    tempDir dir;
    const std::vector<std::string> names = {dir / "app.log", dir / "app.log.1", dir / "app.log.2"};
    testing::writeText(names[1], testing::alertLine(0) + "\n");
    testing::writeText(names[0], testing::alertLine(1) + "\n" + testing::alertLine(2) + "\n");
    fileTable files;  // both files read to their end
    std::vector<platform::fileId> was;
    std::vector<seenFile> listed;
    for (int k = 0; k < 2; k++) {
      seenFile f;
      ASSERT_TRUE(lookAt(names[k], f));
      auto rec = std::make_shared<fstate>();
      rec->Off = f.size;
      rec->Sig = f.sig;
      rec->id = f.id;
      files[names[k]] = rec;
      was.push_back(f.id);
    }
    for (int k = 0; k < 3; k++) {
      if (k == overtaken) {
        std::filesystem::rename(names[1], names[2]);
        std::filesystem::rename(names[0], names[1]);
        testing::writeText(names[0], testing::alertLine(3) + "\n");
      }
      seenFile f;
      ASSERT_TRUE(lookAt(names[k], f));
      listed.push_back(f);
    }
    ASSERT_EQ(listed[overtaken - 1].id, listed[overtaken].id);

    dropTwins(listed);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[overtaken - 1].path, names[overtaken]);
    // No listed file is read from 0, in this pass or the next: each goes on
    // with its own record.
    for (int pass = 0; pass < 2; pass++) {
      if (pass > 0) {
        listed.clear();
        for (const std::string& name : names) {
          seenFile f;
          ASSERT_TRUE(lookAt(name, f));
          listed.push_back(f);
        }
        dropTwins(listed);
        ASSERT_EQ(listed.size(), 3u);
      }
      bool changed = false;
      EXPECT_TRUE(followMoves(files, listed, changed).empty());
      for (const seenFile& f : listed) {
        if (f.path == names[0] && pass > 0) continue;  // the new file
        ASSERT_TRUE(files.count(f.path) && files[f.path]) << f.path;
        EXPECT_EQ(compare(*files[f.path], f), atPath::same) << f.path;
      }
    }
    EXPECT_EQ(files[names[1]]->id, was[0]);
    EXPECT_EQ(files[names[2]]->id, was[1]);
  }
}

// A glob that lists the folder while a numbered chain shifts may miss the
// name a file was just renamed to. The file found there has nothing unread,
// but the record of the file that stood there before must not stay: a later
// pass would take the file for a new one and send it again from its start.
TEST(Rotation, ARenameTheGlobMissedLeavesNoStaleRecord) {
  tempDir dir;
  const std::string one = dir / "app.log.1", two = dir / "app.log.2", three = dir / "app.log.3";
  testing::writeText(two, testing::alertLine(0) + "\n");
  testing::writeText(one, testing::alertLine(1) + "\n" + testing::alertLine(2) + "\n");
  fileTable files;
  for (const std::string& path : {one, two}) {
    seenFile f;
    ASSERT_TRUE(lookAt(path, f));
    auto rec = std::make_shared<fstate>();
    rec->Off = f.size;
    rec->Sig = f.sig;
    rec->id = f.id;
    files[path] = rec;
  }
  const platform::fileId wasOne = files[one]->id;
  std::filesystem::rename(two, three);
  std::filesystem::rename(one, two);

  seenFile third;
  ASSERT_TRUE(lookAt(three, third));
  bool changed = false;
  followMoves(files, {third}, changed);  // the glob missed app.log.2
  ASSERT_TRUE(files.count(two));
  EXPECT_EQ(files[two]->id, wasOne);
  seenFile second;
  ASSERT_TRUE(lookAt(two, second));
  EXPECT_EQ(compare(*files[two], second), atPath::same);
}

}  // namespace
}  // namespace de::collection
