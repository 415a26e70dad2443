#include "agent/collection/tail.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/common/text.h"
#include "agent/diriver-edivu/config_complete.h"
#include "agent/json/value.h"
#include "collection/agent_pass.h"
#include "collection/ingest_server.h"
#include "support/temp_dir.h"

namespace de::collection {
namespace {

using testing::ingestServer;
using testing::readText;
using testing::tempDir;
using testing::writeText;

void appendText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::string sha1Hex(const std::string& s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return hexLower(md, sizeof md);
}

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i < to; i++) out += "{\"n\":" + std::to_string(i) + "}\n";
  return out;
}

class Collect : public ::testing::Test {
 protected:
  tempDir dir;
  ingestServer server;
  std::string logs = dir / "logs";
  std::string stateDir = dir / "state";

  void SetUp() override { std::filesystem::create_directories(logs); }

  sourceCfg source(const std::string& start = "begin") {
    sourceCfg s;
    s.Vendor = "wazuh";
    s.Path = logs + "/*.json";
    s.Token = "nydo_test_token_abcdef";
    s.Start = start;
    return s;
  }

  std::unique_ptr<runtime::agent> newRecord(const sourceCfg& s) {
    config c;
    c.Server = server.url();
    c.State = stateDir;
    c.Interval = 5;
    c.Sources = {s};
    return runtime::newAgent(completeConfig(c, options{}));
  }

  // One pass; returns what it logged.
  std::string pass(runtime::agent& a) {
    ::testing::internal::CaptureStdout();
    testing::collectFirstSource(a);
    return ::testing::internal::GetCapturedStdout();
  }

  std::string key(const runtime::agent& a) { return sourceKey(a.cfg.Sources[0]); }

  // The offset state.json holds for a file; -1 when it has no record there.
  int64_t savedOff(const runtime::agent& a, const std::string& path) {
    json::document doc;
    if (!doc.parse(readText(stateDir + "/state.json"))) return -1;
    json::value rec = doc.root().find(key(a)).find(path);
    return rec.isObject() ? rec.find("off").asInt() : -1;
  }

  std::vector<std::string> sentLines() {
    std::vector<std::string> out;
    for (const auto& b : server.batches()) out.insert(out.end(), b.lines.begin(), b.lines.end());
    return out;
  }
};

TEST_F(Collect, DeliversCompleteLinesAndResumesAfterRestart) {
  std::string file = logs + "/alerts.json";
  const std::string first = "{\"a\":\"" + std::string(300, 'x') + "\"}";  // a stable head
  writeText(file, first + "\r\n\n  \n{\"a\":2}\n{\"a\":3");
  auto a = newRecord(source());
  EXPECT_TRUE(a->reads.first[key(*a)]);
  std::string log = pass(*a);

  EXPECT_EQ(sentLines(), (std::vector<std::string>{first, "{\"a\":2}"}));
  EXPECT_EQ(server.heartbeats(), 0u);
  EXPECT_EQ(server.batches()[0].auth, "Bearer nydo_test_token_abcdef");
  EXPECT_NE(log.find("[+] wazuh: 2 alerta(s) de alerts.json\n"), std::string::npos) << log;
  const int64_t complete = int64_t(first.size() + std::string("\r\n\n  \n{\"a\":2}\n").size());
  EXPECT_EQ(a->reads.state[key(*a)][file]->Off, complete);
  EXPECT_EQ(savedOff(*a, file), complete);
  EXPECT_EQ(a->reads.state[key(*a)][file]->Sig, sha1Hex(readText(file).substr(0, 256)));
  EXPECT_GT(a->activity.lastData[key(*a)], 0);
  EXPECT_FALSE(a->reads.first[key(*a)]);

  // The unfinished line goes out once its line feed is there, and a new
  // agent record (a restart) resumes from state.json.
  appendText(file, "}\n");
  server.clear();
  auto b = newRecord(source());
  EXPECT_FALSE(b->reads.first[key(*b)]);
  pass(*b);
  EXPECT_EQ(sentLines(), std::vector<std::string>{"{\"a\":3}"});
  EXPECT_EQ(savedOff(*b, file), int64_t(readText(file).size()));
}

TEST_F(Collect, HeartbeatWhenNothingIsNew) {
  auto a = newRecord(source());
  std::string log = pass(*a);  // no file matches
  EXPECT_EQ(server.heartbeats(), 1u);
  EXPECT_TRUE(server.uploads()[0].hasHealth);
  EXPECT_EQ(log.find("[+]"), std::string::npos) << log;

  writeText(logs + "/alerts.json", "{\"x\":1}\n");
  pass(*a);
  EXPECT_EQ(server.heartbeats(), 1u);  // a delivery suppresses it
  pass(*a);
  EXPECT_EQ(server.heartbeats(), 2u);  // unchanged file
  writeText(logs + "/partial.json", "no line feed yet");
  pass(*a);
  EXPECT_EQ(server.heartbeats(), 3u);  // an unfinished line is no progress
  EXPECT_EQ(server.batches().size(), 1u);
}

TEST_F(Collect, BatchesOf500AndARefusedBatchKeepsTheOffset) {
  std::string file = logs + "/alerts.json";
  writeText(file, numbered(0, 1200));
  server.decide = [](size_t n, const testing::upload&) { return n == 1 ? 500 : 200; };
  auto a = newRecord(source());
  std::string log = pass(*a);

  auto batches = server.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].lines.size(), 500u);
  EXPECT_EQ(batches[1].lines.size(), 500u);
  EXPECT_NE(log.find("[!] envio falhou, tento de novo: servidor recusou (500)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[+]"), std::string::npos);
  EXPECT_EQ(a->reads.state[key(*a)][file]->Off, 0);
  EXPECT_FALSE(std::filesystem::exists(stateDir + "/state.json"));
  EXPECT_EQ(server.heartbeats(), 1u);

  // The next pass sends all 1,200 again, the accepted first 500 included.
  server.clear();
  pass(*a);
  batches = server.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].lines.size(), 500u);
  EXPECT_EQ(batches[1].lines.size(), 500u);
  EXPECT_EQ(batches[2].lines.size(), 200u);
  EXPECT_EQ(batches[0].lines[0], "{\"n\":0}");
  EXPECT_EQ(batches[2].lines[199], "{\"n\":1199}");
  EXPECT_EQ(savedOff(*a, file), int64_t(readText(file).size()));
}

TEST_F(Collect, FailedUploadsNeverLoseALine) {
  // Some batches are refused while the file keeps growing; in the end
  // every line has reached the server, in order within each delivery.
  std::string file = logs + "/alerts.json";
  server.decide = [](size_t n, const testing::upload&) { return n % 3 == 1 ? 503 : 200; };
  auto a = newRecord(source());
  int written = 0;
  for (int round = 0; round < 8; round++) {
    appendText(file, numbered(written, written + 300));
    written += 300;
    pass(*a);
  }
  server.decide = nullptr;
  pass(*a);
  std::vector<bool> seen(written, false);
  for (const auto& l : sentLines()) {
    json::document doc;
    ASSERT_TRUE(doc.parse(l));
    seen[size_t(doc.root().find("n").asInt())] = true;
  }
  for (int i = 0; i < written; i++) EXPECT_TRUE(seen[i]) << i;
  EXPECT_EQ(savedOff(*a, file), int64_t(readText(file).size()));
}

TEST_F(Collect, StartEndSkipsHistoryOnlyOnTheFirstPass) {
  std::string old = logs + "/old.json";
  writeText(old, numbered(0, 40) + "{\"half\":");  // past 256 bytes: a stable head
  auto a = newRecord(source("end"));
  pass(*a);
  EXPECT_TRUE(server.batches().empty());
  EXPECT_EQ(server.heartbeats(), 1u);
  const int64_t firstSize = int64_t(readText(old).size());
  EXPECT_EQ(a->reads.state[key(*a)][old]->Off, firstSize);
  // Remembered at once, so a restart does not skip what is written meanwhile.
  EXPECT_EQ(savedOff(*a, old), firstSize);

  appendText(old, "1}\n{\"n\":40}\n");
  writeText(logs + "/new.json", "{\"fresh\":1}\n");
  auto b = newRecord(source("end"));  // restart: records exist, no first pass
  EXPECT_FALSE(b->reads.first[key(*b)]);
  pass(*b);
  // The rest of the half line comes as a line of its own; the new file from its start.
  EXPECT_EQ(sentLines(), (std::vector<std::string>{"{\"fresh\":1}", "1}", "{\"n\":40}"}));
}

TEST_F(Collect, StartOtherThanEndReadsHistory) {
  for (const char* start : {"begin", "", "End", "END", "end "}) {
    tempDir state;
    stateDir = state.path;
    server.clear();
    writeText(logs + "/a.json", "{\"s\":1}\n");
    auto a = newRecord(source(start));
    pass(*a);
    EXPECT_EQ(sentLines().size(), 1u) << "start \"" << start << "\"";
  }
}

TEST_F(Collect, TruncationAndReplacementReadFromTheStart) {
  std::string file = logs + "/alerts.json";
  std::string head(300, 'h');
  writeText(file, "{\"h\":\"" + head + "\"}\n" + numbered(0, 5));
  auto a = newRecord(source());
  pass(*a);
  ASSERT_EQ(sentLines().size(), 6u);

  // Truncated to less than the offset.
  server.clear();
  writeText(file, numbered(100, 102));
  pass(*a);
  EXPECT_EQ(sentLines(), (std::vector<std::string>{"{\"n\":100}", "{\"n\":101}"}));

  // Replaced by a larger file whose first 256 bytes differ.
  std::string big = "{\"other\":\"" + std::string(300, 'o') + "\"}\n" + numbered(200, 210);
  server.clear();
  writeText(file, big);
  pass(*a);
  EXPECT_EQ(sentLines().size(), 11u);
  EXPECT_EQ(sentLines().back(), "{\"n\":209}");

  // Appending past 256 bytes keeps the signature: only the new line goes out.
  server.clear();
  appendText(file, "{\"n\":210}\n");
  pass(*a);
  EXPECT_EQ(sentLines(), std::vector<std::string>{"{\"n\":210}"});
  EXPECT_EQ(a->reads.state[key(*a)][file]->Sig, sha1Hex(big.substr(0, 256)));
}

TEST_F(Collect, SmallFileIsReadAgainWhenItGrows) {
  std::string file = logs + "/alerts.json";
  writeText(file, "{\"n\":1}\n");
  auto a = newRecord(source());
  pass(*a);
  server.clear();
  appendText(file, "{\"n\":2}\n");
  pass(*a);
  // Under 256 bytes the signature covers the whole file and changes with it.
  EXPECT_EQ(sentLines(), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
}

TEST_F(Collect, FilteredOutLinesStillMoveTheOffset) {
  std::string file = logs + "/alerts.json";
  writeText(file, "{\"rule\":{\"level\":3}}\nnot json\n\n");
  sourceCfg s = source();
  s.Match = matchCfg{"rule.level", "^1[0-5]$"};
  auto a = newRecord(s);
  ASSERT_NE(a->cfg.Sources[0].re, nullptr);
  std::string log = pass(*a);
  EXPECT_TRUE(server.uploads().empty());  // no upload and no heartbeat
  EXPECT_EQ(log.find("[+]"), std::string::npos) << log;
  EXPECT_EQ(savedOff(*a, file), int64_t(readText(file).size()));
  EXPECT_GT(a->activity.lastData[key(*a)], 0);

  appendText(file, "{\"rule\":{\"level\":12}}\n{\"rule\":{\"level\":2}}\n");
  pass(*a);
  EXPECT_EQ(sentLines(), std::vector<std::string>{"{\"rule\":{\"level\":12}}"});
}

TEST_F(Collect, FilesInByteOrderFoldersSkippedAndGoneFilesPruned) {
  writeText(logs + "/b.json", "{\"f\":\"b\"}\n");
  writeText(logs + "/B.json", "{\"f\":\"B\"}\n");
  writeText(logs + "/a.json", "{\"f\":\"a\"}\n");
  std::filesystem::create_directories(logs + "/dir.json");
  auto a = newRecord(source());
  pass(*a);
  EXPECT_EQ(sentLines(),
            (std::vector<std::string>{"{\"f\":\"B\"}", "{\"f\":\"a\"}", "{\"f\":\"b\"}"}));
  auto& files = a->reads.state[key(*a)];
  EXPECT_EQ(files.count(logs + "/dir.json"), 0u);
  EXPECT_EQ(files.size(), 3u);

  // A record goes when the file's status cannot be read, not merely because
  // the glob stopped naming it.
  std::filesystem::rename(logs + "/b.json", logs + "/b.old");
  std::filesystem::remove(logs + "/a.json");
  pass(*a);
  EXPECT_EQ(files.count(logs + "/a.json"), 0u);
  EXPECT_EQ(files.count(logs + "/B.json"), 1u);
  EXPECT_EQ(files.count(logs + "/b.json"), 0u);

  // A file that comes back is delivered from its start.
  server.clear();
  writeText(logs + "/a.json", "{\"f\":\"a\"}\n");
  pass(*a);
  EXPECT_EQ(sentLines(), std::vector<std::string>{"{\"f\":\"a\"}"});
}

TEST_F(Collect, UnreadableFileSetsTheSourceError) {
  std::string file = logs + "/alerts.json";
  if (::geteuid() == 0) {
    // Root reads every ordinary file; a write-only sysfs file is refused
    // even to root while its status reads fine.
    const char* writeOnly = "/sys/bus/pci/rescan";
    if (::access(writeOnly, F_OK) != 0) GTEST_SKIP() << "no file root cannot read";
    std::filesystem::create_symlink(writeOnly, file);
  } else {
    writeText(file, "{\"a\":1}\n");
    ::chmod(file.c_str(), 0);
  }
  auto a = newRecord(source());
  pass(*a);
  EXPECT_EQ(a->activity.lastErr[key(*a)].rfind("sem acesso a alerts.json: ", 0), 0u)
      << a->activity.lastErr[key(*a)];
  EXPECT_EQ(a->activity.lastData[key(*a)], 0);
  EXPECT_EQ(server.heartbeats(), 1u);

  std::filesystem::remove(file);
  writeText(file, "{\"a\":1}\n");
  pass(*a);
  EXPECT_EQ(a->activity.lastErr[key(*a)], "");
  EXPECT_EQ(sentLines().size(), 1u);
}

// A link another account made in the alert folder is never opened, even
// when a file beside it delivers in the same pass: the source's read error
// names it, and nothing of what it points to is sent.
TEST_F(Collect, ALinkThatMayNotBeFollowedIsNamedAndNeverRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another account needs root";
  const std::string secret = dir / "secret";
  writeText(secret, "{\"secret\":1}\n");
  ::chmod(secret.c_str(), 0600);
  std::filesystem::create_symlink(secret, logs + "/zz.json");
  ASSERT_EQ(::lchown((logs + "/zz.json").c_str(), 65534, 65534), 0);
  writeText(logs + "/alerts.json", "{\"a\":1}\n");
  auto a = newRecord(source());
  pass(*a);
  EXPECT_EQ(sentLines(), std::vector<std::string>{"{\"a\":1}"});
  const std::string err = a->activity.lastErr[key(*a)];
  EXPECT_EQ(err.rfind("sem acesso a zz.json: ", 0), 0u) << err;
  EXPECT_NE(err.find("zz.json is a link"), std::string::npos) << err;
  EXPECT_EQ(a->reads.state[key(*a)].count(logs + "/zz.json"), 0u);
}

TEST_F(Collect, LineLongerThanTheChunkLimitIsNeverCut) {
  std::string file = logs + "/alerts.json";
  writeText(file, "{\"ok\":1}\n" + std::string(size_t(kChunkLimit) + 10, 'x') + "\n{\"ok\":2}\n");
  auto a = newRecord(source());
  pass(*a);
  pass(*a);
  // The first line goes; the long one is never sent in pieces.
  EXPECT_EQ(sentLines(), std::vector<std::string>{"{\"ok\":1}"});
  EXPECT_EQ(a->reads.state[key(*a)][file]->Off, 9);
}

// A line longer than one pass may read is skipped up to its line feed, over
// as many passes as it takes, with one log line; what follows it is
// delivered, the offset passes it for good, and no piece of it is ever sent.
TEST_F(Collect, LinesBeyondTheChunkLimitAreSkippedAndWhatFollowsIsDelivered) {
  const size_t limit = size_t(kChunkLimit);
  struct tc {
    const char* name;
    std::string before;  // complete lines ahead of the long one
    size_t longBytes;    // the long line without its line feed
    bool restartMidway;  // a new agent record after the second pass
    bool feedLate;       // the long line's end arrives only after some passes
  } cases[] = {
      {"just past the limit, between two lines", "{\"ok\":1}\n", limit, false, false},
      {"20 MiB at the start of the file", "", 20 << 20, false, false},
      {"20 MiB with a restart half-way", "{\"ok\":1}\n", 20 << 20, true, false},
      {"still being written when first seen", "", limit + 100, false, true},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    std::filesystem::remove_all(stateDir);
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs);
    server.clear();
    const std::string file = logs + "/alerts.json";
    const std::string after = "{\"ok\":2}\n{\"ok\":3}\n";
    writeText(file, t.before + std::string(t.longBytes, 'x') + (t.feedLate ? "" : "\n" + after));
    auto a = newRecord(source());
    std::string log;
    for (int i = 0; i < 2; i++) log += pass(*a);
    if (t.feedLate) {
      // Nothing of it goes, and nothing is said, while it has no end.
      EXPECT_EQ(log.find("linha acima"), std::string::npos) << log.substr(0, 400);
      appendText(file, "\n" + after);
    }
    if (t.restartMidway) a = newRecord(source());
    for (int i = 0; i < 4; i++) log += pass(*a);

    std::vector<std::string> want;
    if (!t.before.empty()) want.push_back("{\"ok\":1}");
    want.push_back("{\"ok\":2}");
    want.push_back("{\"ok\":3}");
    std::vector<std::string> sent = sentLines();
    EXPECT_EQ(sent.size(), want.size());
    for (const std::string& line : sent) EXPECT_LT(line.size(), 100u) << "a piece of the long line";
    EXPECT_EQ(sent, want);
    const std::string said =
        "[!] linha acima de 8 MiB descartada: " + std::to_string(t.longBytes + 1) + " bytes de " +
        file + "\n";
    size_t at = log.find(said);
    EXPECT_NE(at, std::string::npos) << log.substr(0, 400);
    EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "said twice";
    const int64_t size = int64_t(std::filesystem::file_size(file));
    EXPECT_EQ(a->reads.state[key(*a)][file]->Off, size);
    EXPECT_EQ(savedOff(*a, file), size);

    // The file goes on being followed, by this agent and after a restart.
    appendText(file, "{\"ok\":4}\n");
    pass(*a);
    appendText(file, "{\"ok\":5}\n");
    auto b = newRecord(source());
    pass(*b);
    sent = sentLines();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()),
              (std::vector<std::string>{"{\"ok\":4}", "{\"ok\":5}"}));
  }
}

// A file replaced while one of its lines was being skipped is a new file:
// read from its start, its own lines delivered.
TEST_F(Collect, FileReplacedDuringASkipIsReadFromItsStart) {
  const std::string file = logs + "/alerts.json";
  writeText(file, std::string(20 << 20, 'x') + "\n");
  auto a = newRecord(source());
  pass(*a);
  pass(*a);  // 16 MiB of the long line read so far
  writeText(file, "{\"ok\":2}\n{\"ok\":3}\n" + std::string(20 << 20, 'y') + "\n{\"ok\":4}\n");
  std::string log;
  for (int i = 0; i < 5; i++) log += pass(*a);
  EXPECT_EQ(sentLines(), (std::vector<std::string>{"{\"ok\":2}", "{\"ok\":3}", "{\"ok\":4}"}));
  EXPECT_NE(log.find("[!] linha acima de 8 MiB descartada: " + std::to_string((20 << 20) + 1) +
                     " bytes de " + file + "\n"),
            std::string::npos)
      << log.substr(0, 400);
  EXPECT_EQ(savedOff(*a, file), int64_t(std::filesystem::file_size(file)));
}

TEST(HeadSig, CoversAtMost256Bytes) {
  tempDir dir;
  std::string file = dir / "f";
  std::string text(300, 'a');
  writeText(file, text);
  EXPECT_EQ(headSig(file, 300), sha1Hex(text.substr(0, 256)));
  EXPECT_EQ(headSig(file, 10), sha1Hex(text.substr(0, 10)));
  EXPECT_EQ(headSig(file, 0), "");
  EXPECT_EQ(headSig(dir / "missing", 10), "");
  EXPECT_EQ(headSig(file, 300).size(), 40u);
}

TEST(ReadChunk, ReadsFromOffsetUpToLimit) {
  tempDir dir;
  std::string file = dir / "f";
  writeText(file, "0123456789");
  std::string out;
  EXPECT_TRUE(readChunk(file, 3, 4, out).ok());
  EXPECT_EQ(out, "3456");
  EXPECT_GE(out.capacity(), out.size() + json::kPadding);
  EXPECT_TRUE(readChunk(file, 8, 100, out).ok());
  EXPECT_EQ(out, "89");
  EXPECT_FALSE(readChunk(dir / "missing", 0, 1, out).ok());
}

}  // namespace
}  // namespace de::collection
