// The sensor's rotation habits against the agent's own pass and upload, with
// a server on 127.0.0.1 and a restart where a habit asks for one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/collection/rotation.h"
#include "agent/collection/tail.h"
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
  bool refusing = false;
  std::set<size_t> refused;  // uploads answered 500
  server.decide = [&](size_t n, const testing::upload&) {
    if (!refusing) return 200;
    refused.insert(n);
    return 500;
  };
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
    refused.clear();
    refusing = false;
    rotationRig r;
    r.dir = logs;
    r.refuse = [&refusing](bool on) { refusing = on; };
    // nobody: an account that may create names in the folder and no more.
    r.ownByOther = [](const std::string& p) {
      ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
    };
    agent = runtime::newAgent(c);
    r.pass = [&agent] {
      ::testing::internal::CaptureStdout();
      testing::collectFirstSource(*agent);
      ::testing::internal::GetCapturedStdout();
    };
    r.restart = [&agent, c] { agent = runtime::newAgent(c); };
    return r;
  };
  // Batches are counted across clears; those of earlier habits come first.
  size_t before = 0;
  auto sent = [&] {
    std::vector<std::string> out;
    const auto batches = server.batches();
    for (size_t i = 0; i < batches.size(); i++) {
      if (refused.count(before + i)) continue;
      out.insert(out.end(), batches[i].lines.begin(), batches[i].lines.end());
    }
    before += batches.size();
    return out;
  };
  // Files of another account need the right to give them away.
  const unsigned offers =
      testing::kSymlinks | (::geteuid() == 0 ? unsigned(testing::kOtherAccount) : 0u);
  testing::runRotationHabits(setUp, sent, offers);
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
        EXPECT_EQ(judge(*files[f.path], f, true).is, verdict::goesOn) << f.path;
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
  EXPECT_EQ(judge(*files[two], second, true).is, verdict::goesOn);
}

// One verdict for the file at a record's path and for a file the move search
// looks at: what each kind of file is to a record that read `read` bytes of
// "app.log", at its path and elsewhere.
TEST(Rotation, OneVerdictAtItsPathAndElsewhere) {
  const std::string two = testing::alertLine(0) + "\n" + testing::alertLine(1) + "\n";
  const std::string three = two + testing::alertLine(2) + "\n";
  struct row {
    const char* name;
    std::string was;  // the file when the record last read it
    bool readAll;     // the record read it to its end (else nothing of it)
    bool restarted;   // only state.json's offset and head survived
    std::function<void(const std::string& file, const std::string& other)> then;
    bool inPlace;  // what is judged stands at the record's path
    verdict::kind is;
    int weight;  // away from its path
  };
  auto append = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  };
  const std::vector<row> rows = {
      {"the same file, grown", two, true, false,
       [&](const std::string& f, const std::string&) { append(f, testing::alertLine(2) + "\n"); },
       true, verdict::goesOn, 3},
      {"the same file, truncated", two, true, false,
       [](const std::string& f, const std::string&) { testing::writeText(f, ""); }, true,
       verdict::notIt, 0},
      {"a copy with the bytes before the offset", two, true, false,
       [&](const std::string&, const std::string& o) { testing::writeText(o, three); }, false,
       verdict::goesOn, 2},
      {"another file with the same head, other bytes before the offset", two, true, false,
       [&](const std::string&, const std::string& o) {
         std::string other = testing::alertLine(1);
         std::replace(other.end() - 40, other.end(), 'p', 'q');
         testing::writeText(o, testing::alertLine(0) + "\n" + other + "\n");
       },
       false, verdict::notIt, 0},
      {"another file at the record's path, same head and bytes", two, true, false,
       [&](const std::string& f, const std::string& o) {
         testing::writeText(o, three);
         std::filesystem::rename(o, f);
       },
       true, verdict::notIt, 0},
      {"after a restart, a file with its head and a line feed before the offset", two, true, true,
       [&](const std::string&, const std::string& o) { testing::writeText(o, three); }, false,
       verdict::goesOn, 1},
      {"a file under 256 bytes that grew", "{\"a\":1}\n", true, false,
       [&](const std::string& f, const std::string&) { append(f, "{\"b\":2}\n"); }, true,
       verdict::fromStart, 3},
      {"emptied before anything of it was read", two, false, false,
       [](const std::string& f, const std::string&) { testing::writeText(f, ""); }, true,
       verdict::notIt, 0},
      {"a copy of a file nothing of which was read", two, false, false,
       [&](const std::string&, const std::string& o) { testing::writeText(o, two); }, false,
       verdict::goesOn, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tempDir dir;
    const std::string file = dir / "app.log", other = dir / "app.log.1";
    testing::writeText(file, r.was);
    seenFile f;
    ASSERT_TRUE(lookAt(file, f));
    fstate rec;
    rec.Sig = f.sig;
    if (r.readAll) rec.Off = f.size;
    if (!r.restarted) {
      rec.id = f.id;
      rec.sigLen = std::min(f.size, kHeadBytes);
      if (r.readAll) rememberTail(rec, r.was.data() + r.was.size(), r.was.size());
    }
    r.then(file, other);
    seenFile now;
    ASSERT_TRUE(lookAt(r.inPlace ? file : other, now));
    const verdict v = judge(rec, now, r.inPlace);
    EXPECT_EQ(v.is, r.is);
    if (!r.inPlace) {
      EXPECT_EQ(v.weight, r.weight);
    } else if (r.is == verdict::goesOn) {
      // Away from its path, the record's own file is known by its identity.
      EXPECT_EQ(judge(rec, now, false).weight, 3);
    }
  }
}

}  // namespace
}  // namespace de::collection
