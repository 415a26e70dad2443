#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/collection/read_state.h"
#include "agent/http/client.h"
#include "agent/io/files.h"
#include "agent/protocol/key_store.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace de {
namespace {

using testing::readText;
using testing::tempDir;
using testing::writeText;

unsigned modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(WriteJSON, ReplacesTheFileOwnerOnlyWhateverTheUmask) {
  tempDir dir;
  std::string path = dir / "sub/dir/keys.json";
  mode_t old = umask(0);
  ASSERT_TRUE(writeJSON(path, R"({"a":1})").ok());
  umask(old);
  EXPECT_EQ(readText(path), R"({"a":1})");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "sub/dir"), 0755u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A leftover temporary file that was readable by all is not reused as is.
  writeText(path + ".tmp", "old secret");
  chmod((path + ".tmp").c_str(), 0644);
  ASSERT_TRUE(writeJSON(path, R"({"a":2})").ok());
  EXPECT_EQ(readText(path), R"({"a":2})");
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(WriteJSON, FailedRenameKeepsThePreviousFile) {
  tempDir dir;
  // A folder where the file should be makes the rename fail.
  std::filesystem::create_directory(dir / "state.json");
  EXPECT_FALSE(writeJSON(dir / "state.json", "{}").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "state.json"));
  EXPECT_EQ(readText(dir / "state.json.tmp"), "{}");
}

// A full disk: the new content does not fit. The last complete file stays,
// and no short temporary file is left beside it.
TEST(WriteJSON, FailedWriteKeepsThePreviousFileAndLeavesNoTemporary) {
  tempDir dir;
  std::string path = dir / "state.json";
  ASSERT_TRUE(writeJSON(path, R"({"a":1})").ok());
  struct {
    rlim_t room;
    std::string json;
  } cases[] = {
      {0, R"({"a":2})"},                           // not even the first byte fits
      {8, R"({"aaaaaaaaaaaaaaaaaaaaaaaaaa":2})"},  // cut part-way
  };
  for (auto& c : cases) {
    {
      testing::fileSizeLimit limit(c.room);
      EXPECT_FALSE(writeJSON(path, c.json).ok()) << "room " << c.room;
    }
    EXPECT_EQ(readText(path), R"({"a":1})") << "room " << c.room;
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << "room " << c.room;
  }
  EXPECT_FALSE(writeAtomic(dir / "missing/folder/x", "{}").ok());
  EXPECT_TRUE(writeAtomic(path, R"({"a":3})").ok());
  EXPECT_EQ(readText(path), R"({"a":3})");
}

TEST(ReadFile, TrimsUnicodeWhiteSpace) {
  tempDir dir;
  writeText(dir / "f", "\xc2\xa0 abc\r\n\t\u3000");
  EXPECT_EQ(readFile(dir / "f"), "abc");
  EXPECT_EQ(readFile(dir / "missing"), "");
}

using collection::fstate;
using collection::openReadState;
using collection::readState;
using protocol::key;
using protocol::keyStore;
using protocol::openKeyStore;

TEST(Persist, KeysRoundTripInByteOrder) {
  tempDir dir;
  keyStore a = openKeyStore(dir.path);
  a.keys["b2"] = std::make_shared<key>(key{"k-2", "s\"2", 1718000000, "win-1"});
  a.keys["a1"] = std::make_shared<key>(key{"k-1", "s1", 0.5, ""});
  a.keys["c3"] = nullptr;
  ASSERT_TRUE(saveKeys(a).ok());
  EXPECT_EQ(readText(protocol::keysPath(dir.path)),
            R"({"a1":{"key_id":"k-1","secret":"s1","expires":0.5,"agent_id":""},)"
            R"("b2":{"key_id":"k-2","secret":"s\"2","expires":1718000000,"agent_id":"win-1"},)"
            R"("c3":null})");
  keyStore b = openKeyStore(dir.path);
  ASSERT_EQ(b.keys.size(), 3u);
  EXPECT_EQ(b.keys["b2"]->Secret, "s\"2");
  EXPECT_EQ(b.keys["b2"]->Expires, 1718000000);
  EXPECT_EQ(b.keys["c3"], nullptr);
  EXPECT_EQ(encodeKeys(b), encodeKeys(a));
}

// keys.json written by hand or damaged: an entry whose key id no request
// header can carry is left out as if absent (its token enrolls anew), and the
// entries beside it load as they are.
TEST(Persist, KeysWhoseIdCannotBeSentAreLeftOut) {
  struct {
    const char* name;
    std::string escapedID;  // as written in the file
  } dropped[] = {
      {"a million bytes, within the file's cap", std::string(1'000'000, 'k')},
      {"70,000 bytes", std::string(70000, 'k')},
      {"one byte past the header limit", std::string(http::kMaxHeaderValue + 1, 'k')},
      {"CR LF and a field", "k_a\\r\\nX-Injected: yes"},
      {"LF", "k_a\\nX"},
      {"CR", "k_a\\rX"},
      {"NUL", "k_a\\u0000b"},
      {"tab", "k_a\\tb"},
      {"DEL", "k_a\\u007f"},
      {"space at the end", "k_a "},
      {"space at the start", " k_a"},
  };
  for (const auto& c : dropped) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    writeText(dir / "keys.json", R"({"bad":{"key_id":")" + c.escapedID +
                                     R"(","secret":"s"},"good":{"key_id":"k-1","secret":"s1"},)"
                                     R"("none":null})");
    keyStore k = openKeyStore(dir.path);
    EXPECT_EQ(k.keys.count("bad"), 0u);
    ASSERT_EQ(k.keys.size(), 2u);
    ASSERT_NE(k.keys["good"], nullptr);
    EXPECT_EQ(k.keys["good"]->KeyID, "k-1");
    EXPECT_EQ(k.keys["none"], nullptr);
    // What is written back holds nothing of the entry that was left out.
    EXPECT_EQ(encodeKeys(k), R"({"good":{"key_id":"k-1","secret":"s1","expires":0,"agent_id":""},)"
                             R"("none":null})");
  }
  // A file past its cap is not read at all, and says so: every token then
  // enrolls anew, as with a missing file.
  {
    tempDir dir;
    writeText(dir / "keys.json", R"({"bad":{"key_id":")" + std::string(10'000'000, 'k') +
                                     R"(","secret":"s"},"good":{"key_id":"k-1","secret":"s1"}})");
    ::testing::internal::CaptureStdout();
    keyStore k = openKeyStore(dir.path);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(k.keys.empty());
    EXPECT_NE(log.find(" [!] arquivo de estado ignorado: read " + (dir / "keys.json") +
                       ": file too large\n"),
              std::string::npos)
        << log;
  }
  // The longest key id a header carries, with a space inside, stays.
  tempDir dir;
  std::string longest(http::kMaxHeaderValue, 'k');
  longest[5] = ' ';
  writeText(dir / "keys.json", R"({"a":{"key_id":")" + longest + R"(","secret":"s"}})");
  keyStore k = openKeyStore(dir.path);
  ASSERT_NE(k.keys["a"], nullptr);
  EXPECT_EQ(k.keys["a"]->KeyID, longest);
}

TEST(Persist, StateRoundTripsAndUsesThePlainJoin) {
  tempDir dir;
  readState a = openReadState(dir.path, {});
  EXPECT_EQ(a.path, dir.path + "/state.json");
  auto rec = std::make_shared<fstate>();
  rec->Off = 400;
  rec->Sig = "ab";
  a.state["wazuh|/x/*.json|abcdef"]["/x/b.json"] = rec;
  a.state["wazuh|/x/*.json|abcdef"]["/x/a.json"] = std::make_shared<fstate>();
  a.state["empty"];
  ASSERT_TRUE(saveState(a).ok());
  EXPECT_EQ(readText(collection::statePath(dir.path)),
            R"({"empty":{},"wazuh|/x/*.json|abcdef":{"/x/a.json":{"off":0,"sig":""},)"
            R"("/x/b.json":{"off":400,"sig":"ab"}}})");
  readState b = openReadState(dir.path, {});
  EXPECT_EQ(b.state["wazuh|/x/*.json|abcdef"]["/x/b.json"]->Off, 400);
  EXPECT_EQ(encodeState(b), encodeState(a));
}

TEST(Persist, DamagedFilesGiveEmptyOrPartialTables) {
  struct {
    const char* keys;
    const char* state;
    size_t wantKeys, wantSources;
  } cases[] = {
      {"", "", 0, 0},
      {"{\"a\":{\"key_id\":\"k\"", "{\"s\":{\"f\":{\"off\":1", 0, 0},  // truncated
      {"null", "null", 0, 0},
      {"[1,2]", "\"text\"", 0, 0},
      {"\xef\xbb\xbf{}", "\xef\xbb\xbf{}", 0, 0},
      {R"({"a":"x","b":{"key_id":5,"secret":"s"}})", R"({"s":5,"t":{"f":"x","g":{"off":"9"}}})", 2,
       2},
  };
  for (auto& c : cases) {
    tempDir dir;
    writeText(dir / "keys.json", c.keys);
    writeText(dir / "state.json", c.state);
    EXPECT_EQ(openKeyStore(dir.path).keys.size(), c.wantKeys) << c.keys;
    EXPECT_EQ(openReadState(dir.path, {}).state.size(), c.wantSources) << c.state;
  }
  // In the last case each wrongly typed value alone was skipped: what it
  // would have filled is an empty record, while null stays no record.
  tempDir dir;
  writeText(dir / "keys.json", R"({"a":"x","b":{"key_id":5,"secret":"s"},"n":null})");
  writeText(dir / "state.json", R"({"s":5,"t":{"f":"x","g":{"off":"9","sig":"q"},"n":null}})");
  keyStore a = openKeyStore(dir.path);
  readState st = openReadState(dir.path, {});
  ASSERT_NE(a.keys["a"], nullptr);
  EXPECT_EQ(a.keys["a"]->KeyID, "");
  EXPECT_EQ(a.keys["a"]->Secret, "");
  EXPECT_EQ(a.keys["n"], nullptr);
  ASSERT_NE(a.keys["b"], nullptr);
  EXPECT_EQ(a.keys["b"]->KeyID, "");
  EXPECT_EQ(a.keys["b"]->Secret, "s");
  EXPECT_TRUE(st.state["s"].empty());
  ASSERT_NE(st.state["t"]["f"], nullptr);
  EXPECT_EQ(st.state["t"]["f"]->Off, 0);
  EXPECT_EQ(st.state["t"]["n"], nullptr);
  ASSERT_NE(st.state["t"]["g"], nullptr);
  EXPECT_EQ(st.state["t"]["g"]->Off, 0);
  EXPECT_EQ(st.state["t"]["g"]->Sig, "q");
}

}  // namespace
}  // namespace de
