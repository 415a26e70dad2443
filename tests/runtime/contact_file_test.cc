#include "agent/runtime/contact_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/io/files.h"
#include "agent/protocol/exchange.h"
#include "support/temp_dir.h"

namespace de::runtime {
namespace {

using testing::tempDir;

const std::string kA = "rustinel|C:\\alerts\\*.json|ken123";
const std::string kB = "wazuh|/var/ossec/alerts.json|abcdef";

TEST(ContactFile, WritesTheFixedFormat) {
  tempDir dir;
  contactFile f = openContactFile(dir.path, {kB, kA});
  f.overall->ok = 1700000100;
  f.overall->failed = 1700000050;
  f.overall->error = "HTTP 500: {\"error\":\"falha <interna>\"}";
  noteUpload(f, kA, {}, 1700000100);
  noteReadFailure(f, kB, "sem acesso a alerts.json: permission denied\n", 1700000090);

  EXPECT_EQ(encodeContact(f, {0.25, 4242, 1700000000}, 1700000101),
            R"({"error":"HTTP 500: {\"error\":\"falha \u003cinterna\u003e\"}","failed":1700000050,)"
            R"("failing":false,"interval":0.25,"ok":1700000100,"pid":4242,"sources":{)"
            R"("rustinel|C:\\alerts\\*.json|ken123":{"error":"","failed":0,"failing":false,)"
            R"("ok":1700000100},)"
            R"("wazuh|/var/ossec/alerts.json|abcdef":{"error":"sem acesso a alerts.json: )"
            R"(permission denied\n","failed":1700000090,"failing":true,"ok":0}},)"
            R"("started":1700000000,"written":1700000101})");
}

// Outcomes noted within one second, as a cycle notes them (an upload, a
// file that could not be read, the command poll): the flags in the file say
// which came last, since the whole-second stamps are equal.
TEST(ContactFile, FlagsSayWhichOutcomeCameLastWithinASecond) {
  enum kind { exchange, upload, unreadable };
  struct step {
    kind what;
    bool ok;
  };
  struct flagCase {
    const char* name;
    std::vector<step> steps;
    bool overallFailing;
    bool sourceFailing;
  } cases[] = {
      {"upload accepted, poll refused",
       {{exchange, true}, {upload, true}, {exchange, false}},
       true,
       false},
      {"upload refused, poll accepted",
       {{exchange, false}, {upload, false}, {exchange, true}},
       false,
       true},
      {"heartbeat accepted, then a file unreadable",
       {{exchange, true}, {upload, true}, {unreadable, false}},
       false,
       true},
      {"refused, then accepted",
       {{exchange, false}, {upload, false}, {exchange, true}, {upload, true}},
       false,
       false},
  };
  const protocol::exchangeReply accepted{"{}", 200, {}};
  const protocol::exchangeReply refused{"", 401, {}};
  const std::string overall[] = {R"(,"failing":false,"interval":)",
                                 R"(,"failing":true,"interval":)"};
  for (const flagCase& c : cases) {
    SCOPED_TRACE(c.name);
    contactFile f = openContactFile("", {kB});
    for (const step& s : c.steps) {
      if (s.what == exchange) {
        protocol::noteExchange(*f.overall, s.ok ? accepted : refused, 1700000000);
      } else if (s.what == upload) {
        noteUpload(f, kB, s.ok ? error{} : error::of("HTTP 401"), 1700000000);
      } else {
        noteReadFailure(f, kB, "sem acesso a a.json: denied", 1700000000);
      }
    }
    std::string text = encodeContact(f, {5, 1, 1700000000}, 1700000000);
    size_t src = text.find(R"("sources":{")" + kB);
    ASSERT_NE(src, std::string::npos) << text;
    EXPECT_LT(text.find(overall[c.overallFailing]), src) << text;
    std::string flag = c.sourceFailing ? R"("failing":true,"ok":)" : R"("failing":false,"ok":)";
    EXPECT_NE(text.find(flag, src), std::string::npos) << text;
  }
}

// After a first write, one change to the outcomes and a time later: whether
// the next cycle's end rewrites the file.
struct dueCase {
  const char* name;
  std::function<void(contactFile&)> change;
  int secondsLater;
  bool written;
};

TEST(ContactFile, RewritesOnAFlipOrAfterAMinute) {
  const dueCase cases[] = {
      {"nothing new", [](contactFile&) {}, 5, false},
      {"still healthy: times move",
       [](contactFile& f) {
         f.overall->ok += 5;
         noteUpload(f, kA, {}, 1700000005);
       },
       5, false},
      {"a minute without change", [](contactFile&) {}, 60, true},
      {"overall flips to failing",
       [](contactFile& f) {
         f.overall->failing = true;
         f.overall->failed = 1700000005;
         f.overall->error = "connection refused";
       },
       5, true},
      {"a source fails", [](contactFile& f) { noteUpload(f, kA, error::of("chave recusada"), 1); },
       5, true},
      {"a source's file is unreadable",
       [](contactFile& f) { noteReadFailure(f, kB, "sem acesso a a.json: denied", 1); }, 5, true},
      {"a source never heard before is heard",
       [](contactFile& f) { noteUpload(f, "other|x|y", {}, 1); }, 5, true},
  };
  for (const dueCase& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    contactFile f = openContactFile(dir.path, {kA, kB});
    f.overall->any = true;
    f.overall->ok = 1700000000;
    noteUpload(f, kA, {}, 1700000000);
    noteUpload(f, kB, {}, 1700000000);
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    recordContact(f, {5, 1, 1700000000}, 1, t0);
    ASSERT_NE(readFile(f.path).find(R"("written":1})"), std::string::npos);

    c.change(f);
    recordContact(f, {5, 1, 1700000000}, 2, t0 + std::chrono::seconds(c.secondsLater));
    EXPECT_EQ(readFile(f.path).find(R"("written":2})") != std::string::npos, c.written);
  }
}

TEST(ContactFile, FailingSourceWithANewErrorIsRewritten) {
  tempDir dir;
  contactFile f = openContactFile(dir.path, {kA});
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  noteUpload(f, kA, error::of("servidor recusou (500): a"), 1700000000);
  recordContact(f, {5, 1, 1700000000}, 1, t0);

  noteUpload(f, kA, error::of("servidor recusou (500): a"), 1700000005);
  recordContact(f, {5, 1, 1700000000}, 2, t0 + std::chrono::seconds(5));
  EXPECT_NE(readFile(f.path).find(R"("written":1})"), std::string::npos);

  noteUpload(f, kA, error::of("chave recusada"), 1700000010);
  recordContact(f, {5, 1, 1700000000}, 3, t0 + std::chrono::seconds(10));
  EXPECT_NE(readFile(f.path).find(R"("written":3})"), std::string::npos);
}

TEST(ContactFile, AFailedWriteIsTriedAgainAtTheNextCycle) {
  tempDir dir;
  testing::writeText(dir / "blocked", "a file where the state folder should be");
  contactFile f = openContactFile(dir / "blocked", {kA});
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  recordContact(f, {5, 1, 1700000000}, 1, t0);
  EXPECT_FALSE(f.writtenAt);

  f.path = dir / "contact.json";
  recordContact(f, {5, 1, 1700000000}, 2, t0 + std::chrono::seconds(1));
  EXPECT_NE(readFile(f.path).find(R"("written":2})"), std::string::npos);
}

}  // namespace
}  // namespace de::runtime
