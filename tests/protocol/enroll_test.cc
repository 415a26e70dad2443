#include "agent/protocol/enroll.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/machine/identity.h"
#include "diriver-edivu/subprocess.h"
#include "protocol/fake_central.h"

namespace de::protocol {
namespace {

using testing::fakeCentral;
using testing::keyReplyBody;
using testing::logged;
using testing::reply;
using testing::send;
using testing::signedWith;
using testing::testLink;

const std::string kToken = "nydo_install_token_0123456789abcdef";

TEST(Enroll, SendsTheIdentityWithTheBearerTokenAndStoresTheKey) {
  fakeCentral c;
  c.on("/api/agent/enroll", 200, keyReplyBody("K1", "s3cret"));
  testLink a(c.url());
  a.link.host = "PC<1>&\xff";
  a.link.ident.OsVersion = "10.0.19045";

  std::shared_ptr<key> k;
  auto lines = logged([&] { k = enroll(a.link, a.keys, kToken); });

  ASSERT_TRUE(k);
  EXPECT_EQ(k->KeyID, "K1");
  EXPECT_EQ(k->Secret, "s3cret");
  EXPECT_EQ(k->Expires, 1800000000);
  EXPECT_EQ(k->AgentID, "win-0a1b2c3d");
  EXPECT_EQ(lines, std::vector<std::string>{"[+] máquina registrada: chave K1"});

  auto reqs = c.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/agent/enroll");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  for (const char* h : {"X-Nydo-Key", "X-Nydo-Ts", "X-Nydo-Nonce", "X-Nydo-Sig"})
    EXPECT_EQ(reqs[0].headerCount(h), 0) << h;
  EXPECT_EQ(reqs[0].body, R"({"agent_id":"win-0a1b2c3d","arch":"amd64","distro":"windows",)"
                          R"("host":"PC\u003c1\u003e\u0026\ufffd","ip":"127.0.0.1","os":"windows",)"
                          R"("os_name":"Windows","os_version":"10.0.19045","version":"3.1-go"})");

  // Stored under the token id, never the token, and written at once.
  ASSERT_EQ(a.keys.keys.size(), 1u);
  EXPECT_EQ(a.keys.keys.at(machine::tid(kToken)), k);
  EXPECT_EQ(a.keysFile(), R"({")" + machine::tid(kToken) +
                              R"(":{"key_id":"K1","secret":"s3cret","expires":1800000000,)"
                              R"("agent_id":"win-0a1b2c3d"}})");
  EXPECT_EQ(a.keysFile().find(kToken), std::string::npos);
}

TEST(Enroll, ReplacesAnEmptyEntryAndReadsMembersWithoutRegardToCase) {
  fakeCentral c;
  c.on("/api/agent/enroll", 200,
       R"({"Key_ID":"K7","SECRET":"x","Expires":1.5e9,"extra":[1,2],"other":true})");
  testLink a(c.url());
  a.keys.keys[machine::tid(kToken)] = nullptr;  // a null left in keys.json
  std::shared_ptr<key> k;
  logged([&] { k = enroll(a.link, a.keys, kToken); });
  ASSERT_TRUE(k);
  EXPECT_EQ(k->KeyID, "K7");
  EXPECT_EQ(k->Secret, "x");
  EXPECT_EQ(k->Expires, 1.5e9);
  EXPECT_EQ(a.keys.keys.at(machine::tid(kToken)), k);
}

// A 200 that does not carry a usable key stores nothing and says nothing:
// the upload that asked fails and enrollment is tried again later.
TEST(Enroll, UnusableKeyRepliesStoreNothingAndLogNothing) {
  std::string big(1 << 21, 'a');
  struct tc {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty key id", keyReplyBody("", "s")},
      {"missing key id", R"({"secret":"s","expires":1})"},
      {"expires as text", R"({"key_id":"K","secret":"s","expires":"soon"})"},
      {"key id as number", R"({"key_id":12,"secret":"s"})"},
      {"secret as object", R"({"key_id":"K","secret":{}})"},
      {"agent id as bool", R"({"key_id":"K","secret":"s","agent_id":false})"},
      // The reply is the key record: one wrapped in another member has no key id.
      {"record wrapped in a member", R"({"key":{"key_id":"K","secret":"s"}})"},
      {"top level array", R"([{"key_id":"K"}])"},
      {"top level null", "null"},
      {"top level text", R"("K")"},
      {"not JSON", "<html>ok</html>"},
      {"empty", ""},
      {"trailing text", keyReplyBody("K", "s") + "x"},
      {"cut short", keyReplyBody("K", "s").substr(0, 30)},
      {"cut at 1 MiB", R"({"key_id":"K","secret":")" + big + R"("})"},
      // The key id goes into a request header: a line break there would split
      // the request, and a key that can never be sent is never refused either.
      {"key id with a line break", keyReplyBody("K\\r\\nX-Evil: 1", "s")},
      {"key id with a control byte", keyReplyBody("K\\u0000", "s")},
      // Longer than a header value can be: storing it would make every later
      // request, and every start, fail.
      {"key id of 70,000 bytes", keyReplyBody(std::string(70000, 'k'), "s")},
      {"key id one byte past the header limit",
       keyReplyBody(std::string(http::kMaxHeaderValue + 1, 'k'), "s")},
      {"key id with a tab", keyReplyBody("K\\tX", "s")},
      // The header would lose it, and the server would see another key id.
      {"key id ending in a space", keyReplyBody("K ", "s")},
      {"key id starting with a space", keyReplyBody(" K", "s")},
      {"number beyond a double", R"({"key_id":"K","expires":1e999})"},
  };
  fakeCentral c;
  testLink a(c.url());
  auto other = std::make_shared<key>(key{"OTHER", "o", 0, ""});
  a.keys.keys["ffffffffffffffff"] = other;
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    c.on("/api/agent/enroll", 200, t.body);
    std::shared_ptr<key> k;
    auto lines = logged([&] { k = enroll(a.link, a.keys, kToken); });
    EXPECT_FALSE(k);
    EXPECT_EQ(lines.size(), 0u);
    EXPECT_EQ(a.keys.keys.size(), 1u);
    EXPECT_EQ(a.keys.keys.at("ffffffffffffffff"), other);
    EXPECT_FALSE(a.keysFileExists());
    EXPECT_TRUE(a.keys.legacy.empty());
  }
}

// The longest key id a header can carry is usable, and is sent whole.
TEST(Enroll, KeyIdAsLongAsAHeaderAllowsIsUsedWhole) {
  const std::string id(http::kMaxHeaderValue, 'k');
  fakeCentral c;
  c.on("/api/agent/enroll", 200, keyReplyBody(id, "s"));
  c.on("/api/ingest", 200, R"({"accepted":1})");
  testLink a(c.url());
  postResult r;
  logged([&] { r = send(a, testing::source(kToken), {"{}"}); });
  EXPECT_TRUE(r.err.ok()) << r.err.message;
  auto uploads = c.requests("/api/ingest");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("X-Nydo-Key"), id);
  EXPECT_TRUE(signedWith(uploads[0], "/api/ingest", *a.keys.keys.at(machine::tid(kToken))));
}

TEST(Enroll, ReplyBodyCutWhileReadingIsUnusable) {
  fakeCentral c;
  reply r;
  // The length announces more than arrives before the connection closes.
  r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + keyReplyBody("K1", "s").substr(0, 25);
  c.on("/api/agent/enroll", r);
  testLink a(c.url());
  std::shared_ptr<key> k;
  auto lines = logged([&] { k = enroll(a.link, a.keys, kToken); });
  EXPECT_FALSE(k);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(a.keys.keys.empty());
}

TEST(Enroll, LargeButWholeReplyIsUsable) {
  std::string secret(900 * 1024, 'z');
  fakeCentral c;
  c.on("/api/agent/enroll", 200, keyReplyBody("K1", secret));
  testLink a(c.url());
  std::shared_ptr<key> k;
  logged([&] { k = enroll(a.link, a.keys, kToken); });
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Secret, secret);
}

TEST(Enroll, RefusalsAreLoggedWithATrimmedExcerpt) {
  std::string text300(300, 'e');
  text300[159] = 'X';
  text300[160] = 'Y';
  struct tc {
    int status;
    std::string body;
    std::string line;
  } cases[] = {
      {503, text300, "[!] registro recusado (503): " + text300.substr(0, 160)},
      {500, " \n\t\u00a0 down for maintenance \r\n",
       "[!] registro recusado (500): down for maintenance"},
      {401, R"({"error":"bad token"})", R"([!] registro recusado (401): {"error":"bad token"})"},
      // Only 200 issues a key, even with a key in the body.
      {201, keyReplyBody("K1", "s"), "[!] registro recusado (201): " + keyReplyBody("K1", "s")},
      {500, "", "[!] registro recusado (500): "},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.status);
    fakeCentral c;
    c.on("/api/agent/enroll", t.status, t.body);
    testLink a(c.url());
    std::shared_ptr<key> k;
    auto lines = logged([&] { k = enroll(a.link, a.keys, kToken); });
    EXPECT_FALSE(k);
    EXPECT_EQ(lines, std::vector<std::string>{t.line});
    EXPECT_TRUE(a.keys.keys.empty());
    EXPECT_TRUE(a.keys.legacy.empty());
    EXPECT_FALSE(a.keysFileExists());
  }
}

// What the server says reaches the log with its control bytes escaped:
// no reply can end a line and forge the next, or drive the terminal.
TEST(Enroll, ServerTextInTheLogCannotForgeLines) {
  struct tc {
    const char* name;
    int status;
    std::string body;
    std::string line;
  } cases[] = {
      {"a refusal with a forged line", 500, "boom\n2026-12-17 00:00:00 [+] forjada\x1b[2J",
       "[!] registro recusado (500): boom\\x0a2026-12-17 00:00:00 [+] forjada\\x1b[2J"},
      {"a refusal with a carriage return and a bell", 403, "a\rb\x07",
       "[!] registro recusado (403): a\\x0db\\x07"},
      {"Portuguese stays as it is", 503, "manutenção às 02h — volte já",
       "[!] registro recusado (503): manutenção às 02h — volte já"},
      {"a key id with a C1 control", 200,
       keyReplyBody("K\xc2\x9b"
                    "1",
                    "s"),
       "[+] máquina registrada: chave K\\u009b1"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    fakeCentral c;
    c.on("/api/agent/enroll", t.status, t.body);
    testLink a(c.url());
    auto lines = logged([&] { enroll(a.link, a.keys, kToken); });
    EXPECT_EQ(lines, std::vector<std::string>{t.line});
  }
}

TEST(Enroll, NotFoundPutsTheTokenInLegacyMode) {
  fakeCentral c;
  c.on("/api/agent/enroll", 404, "not here");
  testLink a(c.url());
  std::shared_ptr<key> k;
  auto lines = logged([&] { k = enroll(a.link, a.keys, kToken); });
  EXPECT_FALSE(k);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[i] servidor sem registro por máquina: usando o token do cliente"});
  EXPECT_EQ(a.keys.legacy.count(kToken), 1u);
  EXPECT_TRUE(a.keys.keys.empty());
  EXPECT_FALSE(a.keysFileExists());
}

TEST(Enroll, NoReplyIsLoggedWithTheError) {
  fakeCentral c;
  reply r;
  r.hangUp = true;
  c.on("/api/agent/enroll", r);
  testLink a(c.url());
  std::shared_ptr<key> k;
  auto lines = logged([&] { k = enroll(a.link, a.keys, kToken); });
  EXPECT_FALSE(k);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[!] registro falhou: ", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("[!] registro falhou: ").size());
  EXPECT_TRUE(a.keys.legacy.empty());
  EXPECT_TRUE(a.keys.keys.empty());
}

// The built agent, one cycle at a time, against a scripted server: a key id
// that no request header can carry, whether it was handed out at enrollment
// or written into keys.json by hand, never ends the process. The key is left
// out as if absent, the agent enrolls anew and signs its upload with the new
// key, and no field of the key id reaches the server as a header of its own.
TEST(Enroll, HostileKeyIdsNeverStopTheAgentWhichEnrollsAnew) {
  const std::string token = "nydo_hostile_key_token";
  const std::string tid = machine::tid(token);
  auto keysFileWith = [&](const std::string& escapedID) {
    return R"({")" + tid + R"(":{"key_id":")" + escapedID +
           R"(","secret":"s","expires":1800000000,"agent_id":"a"}})";
  };
  struct tc {
    const char* name;
    std::string keysJson;     // written before the run; "" for none
    std::string enrollReply;  // the first enrollment's reply; "" for the usable one
  } cases[] = {
      {"keys.json: key id of 10 MB", keysFileWith(std::string(10'000'000, 'k')), ""},
      {"keys.json: key id with CR LF and a field", keysFileWith("k_a\\r\\nX-Injected: yes"), ""},
      {"keys.json: key id with LF and a field", keysFileWith("k_a\\nX-Injected: yes"), ""},
      {"keys.json: key id with NUL", keysFileWith("k_a\\u0000b"), ""},
      {"keys.json: key id one byte past the header limit",
       keysFileWith(std::string(http::kMaxHeaderValue + 1, 'k')), ""},
      {"enrollment: key id of 70,000 bytes", "", keyReplyBody(std::string(70000, 'k'), "s")},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    fakeCentral c;
    c.on("/api/agent/enroll", 200,
         t.enrollReply.empty() ? keyReplyBody("K-NEW", "s-new") : t.enrollReply);
    c.on("/api/ingest", 200, R"({"accepted":1})");
    testing::tempDir dir;
    std::filesystem::create_directories(dir / "alerts");
    std::filesystem::create_directories(dir / "state");
    testing::writeText(dir / "alerts/a.json", "{\"n\":1}\n");
    if (!t.keysJson.empty()) testing::writeText(dir / "state/keys.json", t.keysJson);
    testing::writeText(dir / "agent.json",
                       R"({"server":")" + c.url() + R"(","state":")" + (dir / "state") +
                           R"(","interval":0,"sources":[{"path":")" + (dir / "alerts/*.json") +
                           R"(","token":")" + token + R"("}]})");
    auto runOnce = [&] {
      return test::runProgram(DE_BINARY,
                              {"diriver-edivu", "--config", dir / "agent.json", "--once"},
                              {"PATH=/usr/bin:/bin"}, dir.path);
    };
    test::ranProgram r = runOnce();
    EXPECT_EQ(r.status, 0) << r.err << r.out.substr(0, 2000);
    EXPECT_FALSE(r.timedOut);
    size_t enrolledBefore = 0;
    if (!t.enrollReply.empty()) {
      // The unusable replies left nothing behind and sent nothing with the key.
      EXPECT_GE(c.requests("/api/agent/enroll").size(), 1u);
      EXPECT_EQ(testing::readText(dir / "state/keys.json").find("kkkk"), std::string::npos);
      EXPECT_TRUE(c.requests("/api/ingest").empty());
      // Once the server answers sanely, the next start enrolls anew.
      enrolledBefore = c.requests("/api/agent/enroll").size();
      c.on("/api/agent/enroll", 200, keyReplyBody("K-NEW", "s-new"));
      r = runOnce();
      EXPECT_EQ(r.status, 0) << r.err << r.out.substr(0, 2000);
    }
    EXPECT_EQ(c.requests("/api/agent/enroll").size() - enrolledBefore, 1u);
    auto uploads = c.requests("/api/ingest");
    EXPECT_EQ(uploads.size(), 1u) << r.out.substr(0, 2000);
    if (uploads.size() != 1) continue;
    EXPECT_TRUE(signedWith(uploads[0], "/api/ingest", key{"K-NEW", "s-new", 0, ""}));
    EXPECT_NE(uploads[0].body.find(R"({\"n\":1})"), std::string::npos) << uploads[0].body;
    for (const auto& req : c.requests()) EXPECT_EQ(req.headerCount("X-Injected"), 0);
    keyStore after = openKeyStore(dir / "state");
    EXPECT_TRUE(after.keys.count(tid) && after.keys.at(tid) &&
                after.keys.at(tid)->KeyID == "K-NEW");
  }
}

struct rotation : ::testing::Test {
  fakeCentral c;
  testLink a{c.url()};
  std::shared_ptr<key> old =
      std::make_shared<key>(key{"K1", "old-secret", 1700000000, "win-0a1b2c3d"});
  std::string savedKeys;

  void SetUp() override {
    a.keys.keys[machine::tid(kToken)] = old;
    ASSERT_TRUE(saveKeys(a.keys).ok());
    savedKeys = a.keysFile();
  }
};

TEST_F(rotation, ReplacesTheKeyUnderTheSameTokenID) {
  c.on("/api/agent/rotate", 200, keyReplyBody("K2", "new-secret", 1800000000));
  auto lines = logged([&] { rotate(a.link, a.keys, kToken, *old); });
  EXPECT_EQ(lines, std::vector<std::string>{"[+] chave rotacionada: K2"});

  auto reqs = c.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/agent/rotate");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].headerCount("Authorization"), 0);
  EXPECT_TRUE(signedWith(reqs[0], "/api/agent/rotate", *old));

  ASSERT_EQ(a.keys.keys.size(), 1u);
  EXPECT_EQ(a.keys.keys.at(machine::tid(kToken))->KeyID, "K2");
  EXPECT_EQ(a.keys.keys.at(machine::tid(kToken))->Secret, "new-secret");
  EXPECT_EQ(a.keysFile(), R"({")" + machine::tid(kToken) +
                              R"(":{"key_id":"K2","secret":"new-secret","expires":1800000000,)"
                              R"("agent_id":"win-0a1b2c3d"}})");
}

TEST_F(rotation, AnyFailureKeepsTheOldKeySilently) {
  struct tc {
    const char* name;
    reply r;
  } cases[] = {
      {"500 with a key", reply{500, keyReplyBody("K2", "s")}},
      {"201 with a key", reply{201, keyReplyBody("K2", "s")}},
      {"401", reply{401, "expired"}},
      {"200 empty key id", reply{200, keyReplyBody("", "s")}},
      {"200 missing key", reply{200, R"({"accepted":1})"}},
      {"200 wrong type", reply{200, R"({"key_id":"K2","secret":7})"}},
      {"200 not JSON", reply{200, "{\"key_id\":\"K2\""}},
      {"no reply",
       [] {
         reply r;
         r.hangUp = true;
         return r;
       }()},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    c.on("/api/agent/rotate", t.r);
    auto lines = logged([&] { rotate(a.link, a.keys, kToken, *old); });
    EXPECT_TRUE(lines.empty());
    ASSERT_EQ(a.keys.keys.size(), 1u);
    EXPECT_EQ(a.keys.keys.at(machine::tid(kToken)), old);
    EXPECT_EQ(a.keysFile(), savedKeys);
  }
  EXPECT_GE(c.requests("/api/agent/rotate").size(), std::size(cases));
}

}  // namespace
}  // namespace de::protocol
