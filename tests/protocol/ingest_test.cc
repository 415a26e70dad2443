#include "agent/protocol/ingest.h"

#include <gtest/gtest.h>

#include "agent/common/clock.h"
#include "agent/json/value.h"
#include "agent/machine/identity.h"
#include "protocol/fake_central.h"

namespace de::protocol {
namespace {

using testing::fakeCentral;
using testing::keyReplyBody;
using testing::logged;
using testing::reply;
using testing::send;
using testing::signedWith;
using testing::source;
using testing::testLink;

const std::string kToken = "nydo_install_token_0123456789abcdef";
const std::string kOther = "nydo_install_token_fedcba9876543210";

// The identity part of every payload of testAgent, before "health".
const std::string kHead = R"({"agent_id":"win-0a1b2c3d","arch":"amd64","distro":"windows",)";
const std::string kTail = R"("os":"windows","os_name":"Windows","os_version":"",)";

std::string payload(const std::string& lines, const std::string& vendor = "rustinel") {
  return kHead + R"("host":"HOST-01","ip":"127.0.0.1","lines":)" + lines + "," + kTail +
         R"("vendor":")" + vendor + R"(","version":"3.1-go"})";
}

std::shared_ptr<key> keyed(testLink& a, const std::string& token, const std::string& id = "K1") {
  auto k = std::make_shared<key>(key{id, "secret-" + id, 1800000000, "win-0a1b2c3d"});
  a.keys.keys[machine::tid(token)] = k;
  EXPECT_TRUE(saveKeys(a.keys).ok());
  return k;
}

TEST(Post, PayloadBytesAreSignedWithTheKey) {
  fakeCentral c;
  c.on("/api/ingest", 200, R"({"accepted":5})");
  testLink a(c.url());
  auto k = keyed(a, kToken);
  sourceCfg s = source(kToken, "C:\\alerts\\*.jsonl", "wazuh");

  std::vector<std::string_view> lines = {"a<b>&c", "bad\xff byte", R"({"rule":"x"})",
                                         "tab\tquote\"back\\", "sep\u2028ctl\x01"};
  postResult r = send(a, s, lines);
  EXPECT_TRUE(r.err.ok()) << r.err.message;
  EXPECT_EQ(r.accepted, 5);

  auto reqs = c.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/ingest");
  EXPECT_EQ(reqs[0].body, payload(R"(["a\u003cb\u003e\u0026c","bad\ufffd byte","{\"rule\":\"x\"}",)"
                                  R"("tab\tquote\"back\\","sep\u2028ctl\u0001"])",
                                  "wazuh"));
  EXPECT_EQ(reqs[0].headerCount("Authorization"), 0);
  EXPECT_TRUE(signedWith(reqs[0], "/api/ingest", *k));
}

TEST(Post, HeartbeatSendsNullLines) {
  fakeCentral c;
  c.on("/api/ingest", 200, "{}");
  testLink a(c.url());
  keyed(a, kToken);
  sourceCfg s = source(kToken);
  postResult r = send(a, s, {});
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.accepted, 0);
  ASSERT_EQ(c.requests().size(), 1u);
  EXPECT_EQ(c.requests()[0].body, payload("null"));
}

TEST(Post, WithoutAKeyEnrollsAndSendsTheSamePayloadSignedWithTheNewKey) {
  fakeCentral c;
  c.on("/api/agent/enroll", 200, keyReplyBody("K9", "fresh"));
  c.on("/api/ingest", 200, R"({"accepted":1})");
  testLink a(c.url());
  sourceCfg s = source(kToken);

  postResult r;
  auto lines = logged([&] { r = send(a, s, {"one"}); });
  EXPECT_TRUE(r.err.ok()) << r.err.message;
  EXPECT_EQ(r.accepted, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"[+] máquina registrada: chave K9"});
  EXPECT_EQ(c.paths(), (std::vector<std::string>{"/api/agent/enroll", "/api/ingest"}));
  auto up = c.requests("/api/ingest")[0];
  EXPECT_EQ(up.body, payload(R"(["one"])"));
  EXPECT_TRUE(signedWith(up, "/api/ingest", key{"K9", "fresh", 0, ""}));
  EXPECT_NE(a.keysFile().find(R"("key_id":"K9")"), std::string::npos);
}

TEST(Post, SourcesSharingATokenShareOneEnrollment) {
  fakeCentral c;
  c.once("/api/agent/enroll", 200, keyReplyBody("K1", "s1"));
  c.once("/api/agent/enroll", 200, keyReplyBody("K2", "s2"));
  c.on("/api/ingest", 200, "{}");
  testLink a(c.url());
  sourceCfg s1 = source(kToken, "/a/*.jsonl"), s2 = source(kToken, "/b/*.jsonl", "wazuh");
  sourceCfg s3 = source(kOther, "/a/*.jsonl");
  logged([&] {
    EXPECT_TRUE(send(a, s1, {"x"}).err.ok());
    EXPECT_TRUE(send(a, s2, {"y"}).err.ok());
    EXPECT_TRUE(send(a, s3, {"z"}).err.ok());
  });
  EXPECT_EQ(c.requests("/api/agent/enroll").size(), 2u);
  ASSERT_EQ(a.keys.keys.size(), 2u);
  EXPECT_EQ(a.keys.keys.at(machine::tid(kToken))->KeyID, "K1");
  EXPECT_EQ(a.keys.keys.at(machine::tid(kOther))->KeyID, "K2");
  auto ups = c.requests("/api/ingest");
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[1].header("X-Nydo-Key"), "K1");
  EXPECT_EQ(ups[2].header("X-Nydo-Key"), "K2");
  // Neither token reaches the state folder.
  EXPECT_EQ(a.keysFile().find(kToken), std::string::npos);
  EXPECT_EQ(a.keysFile().find(kOther), std::string::npos);
}

TEST(Post, EnrollmentNotOfferedFallsBackToTheBearerTokenWithTheSamePayload) {
  fakeCentral c;
  c.on("/api/agent/enroll", 404, "");
  c.on("/api/ingest", 200, R"({"accepted":2})");
  testLink a(c.url());
  sourceCfg s = source(kToken);

  postResult r;
  const std::string health = R"({"agent":{"interval":5}})";
  logged([&] { r = post(a.link, a.keys, s, {"one", "two"}, &health); });
  EXPECT_TRUE(r.err.ok()) << r.err.message;
  EXPECT_EQ(r.accepted, 2);
  EXPECT_EQ(c.paths(), (std::vector<std::string>{"/api/agent/enroll", "/api/ingest"}));
  auto up = c.requests("/api/ingest")[0];
  EXPECT_EQ(up.header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(up.headerCount("X-Nydo-Sig"), 0);
  EXPECT_EQ(up.headerCount("X-Nydo-Key"), 0);
  // The health object given for this attempt travels in the fallback.
  EXPECT_NE(up.body.find(R"(,"health":{"agent":{"interval":5}},)"), std::string::npos);

  // Later attempts go straight to the bearer token, the heartbeat included.
  r = send(a, s, {});
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(c.paths(),
            (std::vector<std::string>{"/api/agent/enroll", "/api/ingest", "/api/ingest"}));
  EXPECT_EQ(c.requests("/api/ingest")[1].body, payload("null"));
  EXPECT_TRUE(a.keys.keys.empty());
  EXPECT_FALSE(a.keysFileExists());
}

TEST(Post, FailedEnrollmentFailsTheUploadAndIsTriedAgainNextTime) {
  fakeCentral c;
  c.on("/api/agent/enroll", 500, "boom");
  testLink a(c.url());
  sourceCfg s = source(kToken);
  postResult r;
  auto lines = logged([&] { r = send(a, s, {"x"}); });
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.message, "máquina ainda não registrada");
  EXPECT_EQ(r.accepted, 0);
  EXPECT_EQ(lines, std::vector<std::string>{"[!] registro recusado (500): boom"});

  // An unusable 200 fails the same way, silently.
  c.on("/api/agent/enroll", 200, R"({"key_id":""})");
  lines = logged([&] { r = send(a, s, {}); });
  EXPECT_EQ(r.err.message, "máquina ainda não registrada");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(c.paths(), (std::vector<std::string>{"/api/agent/enroll", "/api/agent/enroll"}));
}

TEST(Post, RefusedKeyIsDroppedFromTheStoreAndKeysFileAndTheNextAttemptEnrolls) {
  fakeCentral c;
  c.once("/api/ingest", 401, "  key revoked\n");
  c.on("/api/ingest", 200, R"({"accepted":1})");
  c.on("/api/agent/enroll", 200, keyReplyBody("K2", "s2"));
  testLink a(c.url());
  keyed(a, kToken, "K1");
  auto other = keyed(a, kOther, "KO");
  sourceCfg s = source(kToken);

  postResult r;
  auto lines = logged([&] { r = send(a, s, {"x"}); });
  EXPECT_EQ(r.err.message, "chave recusada");
  EXPECT_EQ(r.accepted, 0);
  EXPECT_EQ(lines, std::vector<std::string>{"[!] chave recusada: key revoked"});
  EXPECT_EQ(a.keys.keys.count(machine::tid(kToken)), 0u);
  EXPECT_EQ(a.keys.keys.at(machine::tid(kOther)), other);
  EXPECT_EQ(a.keysFile().find(machine::tid(kToken)), std::string::npos);
  EXPECT_NE(a.keysFile().find(machine::tid(kOther)), std::string::npos);

  logged([&] { r = send(a, s, {"x"}); });
  EXPECT_TRUE(r.err.ok()) << r.err.message;
  EXPECT_EQ(c.paths(),
            (std::vector<std::string>{"/api/ingest", "/api/agent/enroll", "/api/ingest"}));
  EXPECT_EQ(c.requests("/api/ingest")[1].header("X-Nydo-Key"), "K2");
  EXPECT_NE(a.keysFile().find(R"("key_id":"K2")"), std::string::npos);
}

TEST(Post, OtherKeyedRefusalsKeepTheKey) {
  std::string long1000(1000, 'r');
  long1000.replace(150, 20, "0123456789abcdefghij");
  struct tc {
    const char* name;
    reply r;
    std::string err;
  } cases[] = {
      {"500 long", reply{500, "\n" + long1000},
       "servidor recusou (500): " + long1000.substr(0, 160)},
      {"404", reply{404, "no route"}, "servidor recusou (404): no route"},
      {"201 counts as refusal", reply{201, R"({"accepted":5})"},
       R"(servidor recusou (201): {"accepted":5})"},
      {"403 empty", reply{403, ""}, "servidor recusou (403): "},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    fakeCentral c;
    c.on("/api/ingest", t.r);
    testLink a(c.url());
    auto k = keyed(a, kToken);
    std::string saved = a.keysFile();
    postResult r;
    auto lines = logged([&] { r = send(a, source(kToken), {"x"}); });
    EXPECT_EQ(r.err.message, t.err);
    EXPECT_FALSE(r.err.ok());
    EXPECT_EQ(r.accepted, 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(a.keys.keys.at(machine::tid(kToken)), k);
    EXPECT_EQ(a.keysFile(), saved);
  }
}

TEST(Post, NoReplyReturnsTheExchangeErrorAndKeepsTheKey) {
  fakeCentral c;
  reply hang;
  hang.hangUp = true;
  c.on("/api/ingest", hang);
  testLink a(c.url());
  auto k = keyed(a, kToken);
  postResult r = send(a, source(kToken), {"x"});
  EXPECT_FALSE(r.err.ok());
  EXPECT_FALSE(r.err.message.empty());
  EXPECT_EQ(r.accepted, 0);
  EXPECT_EQ(a.keys.keys.at(machine::tid(kToken)), k);
}

TEST(Post, LegacyUploadStatuses) {
  struct tc {
    const char* name;
    reply r;
    int64_t accepted;
    std::string err;  // "" for none; "*" for any exchange error
  } cases[] = {
      {"200", reply{200, R"({"accepted":3})"}, 3, ""},
      {"200 without accepted", reply{200, "ok"}, 0, ""},
      {"401 changes nothing", reply{401, R"({"accepted":2})"}, 2, "servidor recusou (401)"},
      {"500", reply{500, "internal"}, 0, "servidor recusou (500)"},
      {"no reply",
       [] {
         reply r;
         r.hangUp = true;
         return r;
       }(),
       0, "*"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    fakeCentral c;
    c.on("/api/ingest", t.r);
    testLink a(c.url());
    a.keys.legacy.insert(kToken);
    postResult r;
    auto lines = logged([&] { r = send(a, source(kToken), {"x"}); });
    EXPECT_EQ(r.accepted, t.accepted);
    if (t.err.empty()) {
      EXPECT_TRUE(r.err.ok()) << r.err.message;
    } else {
      EXPECT_FALSE(r.err.ok());
      if (t.err != "*") {
        EXPECT_EQ(r.err.message, t.err);
      }
    }
    EXPECT_TRUE(lines.empty());
    for (auto& q : c.requests()) {
      EXPECT_EQ(q.target, "/api/ingest");
      EXPECT_EQ(q.header("Authorization"), "Bearer " + kToken);
    }
    EXPECT_TRUE(a.keys.keys.empty());
    EXPECT_EQ(a.keys.legacy.count(kToken), 1u);
    EXPECT_FALSE(a.keysFileExists());
  }
}

TEST(Post, AcceptedCountsOnlyAsAnInteger) {
  struct tc {
    std::string body;
    int64_t accepted;
  } cases[] = {
      {R"({"accepted":7})", 7},
      {R"({"ACCEPTED":4})", 4},
      {R"({"accepted":-3})", -3},
      {R"({"accepted":4,"key_expires":"later"})", 4},
      {"{}", 0},
      {R"({"accepted":"7"})", 0},
      {R"({"accepted":7.5})", 0},
      {R"({"accepted":1e2})", 0},
      {R"({"accepted":99999999999999999999})", 0},
      {R"({"accepted":null})", 0},
      {R"({"accepted":7)", 0},
      {"[7]", 0},
      {"null", 0},
      {"", 0},
  };
  fakeCentral c;
  testLink a(c.url());
  keyed(a, kToken);
  for (const tc& t : cases) {
    SCOPED_TRACE(t.body);
    c.on("/api/ingest", 200, t.body);
    postResult r = send(a, source(kToken), {"x"});
    EXPECT_TRUE(r.err.ok()) << r.err.message;
    EXPECT_EQ(r.accepted, t.accepted);
  }
  EXPECT_TRUE(c.requests("/api/agent/rotate").empty());
}

TEST(RotationDue, LessThanSevenDaysLeft) {
  const double now = 1700000000;
  EXPECT_TRUE(rotationDue(now + 604799, now));
  EXPECT_FALSE(rotationDue(now + 604800, now));
  EXPECT_FALSE(rotationDue(now + 604800.5, now));
  EXPECT_TRUE(rotationDue(now + 604799.5, now));
  EXPECT_TRUE(rotationDue(now - 1, now));
  EXPECT_TRUE(rotationDue(1, now));
  EXPECT_FALSE(rotationDue(0, now));
  EXPECT_FALSE(rotationDue(-5, now));
}

TEST(Post, KeyExpiringSoonIsRotatedWithinTheUpload) {
  const int64_t now = static_cast<int64_t>(unixNow());
  struct tc {
    const char* name;
    std::string body;
    bool rotates;
  } cases[] = {
      {"in a minute", R"({"accepted":1,"key_expires":)" + std::to_string(now + 60) + "}", true},
      {"six days", R"({"accepted":1,"key_expires":)" + std::to_string(now + 6 * 86400) + "}", true},
      {"in the past", R"({"accepted":1,"key_expires":)" + std::to_string(now - 100) + "}", true},
      {"as a fraction", R"({"accepted":1,"key_expires":)" + std::to_string(now) + ".5}", true},
      {"eight days", R"({"accepted":1,"key_expires":)" + std::to_string(now + 8 * 86400) + "}",
       false},
      {"zero", R"({"accepted":1,"key_expires":0})", false},
      {"negative", R"({"accepted":1,"key_expires":-1})", false},
      {"missing", R"({"accepted":1})", false},
      {"as text", R"({"accepted":1,"key_expires":")" + std::to_string(now) + "\"}", false},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    fakeCentral c;
    c.on("/api/ingest", 200, t.body);
    c.on("/api/agent/rotate", 200, keyReplyBody("K2", "s2"));
    testLink a(c.url());
    auto k = keyed(a, kToken, "K1");
    postResult r;
    auto lines = logged([&] { r = send(a, source(kToken), {"x"}); });
    EXPECT_TRUE(r.err.ok()) << r.err.message;
    EXPECT_EQ(r.accepted, 1);
    auto rot = c.requests("/api/agent/rotate");
    if (t.rotates) {
      ASSERT_EQ(rot.size(), 1u);
      EXPECT_TRUE(signedWith(rot[0], "/api/agent/rotate", *k));
      EXPECT_EQ(a.keys.keys.at(machine::tid(kToken))->KeyID, "K2");
      EXPECT_NE(a.keysFile().find(R"("key_id":"K2")"), std::string::npos);
      EXPECT_EQ(lines, std::vector<std::string>{"[+] chave rotacionada: K2"});
    } else {
      EXPECT_TRUE(rot.empty());
      EXPECT_EQ(a.keys.keys.at(machine::tid(kToken)), k);
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(Post, FailedRotationDoesNotChangeTheUploadResult) {
  const int64_t now = static_cast<int64_t>(unixNow());
  for (reply rot : {reply{500, keyReplyBody("K2", "s2")}, reply{200, "{\"key_id\":\"K2\""},
                    reply{200, R"({"key_id":"K2","expires":"x"})"}}) {
    SCOPED_TRACE(rot.body);
    fakeCentral c;
    c.on("/api/ingest", 200, R"({"accepted":9,"key_expires":)" + std::to_string(now + 10) + "}");
    c.on("/api/agent/rotate", rot);
    testLink a(c.url());
    auto k = keyed(a, kToken, "K1");
    std::string saved = a.keysFile();
    postResult r;
    auto lines = logged([&] { r = send(a, source(kToken), {"x"}); });
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(r.accepted, 9);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(a.keys.keys.at(machine::tid(kToken)), k);
    EXPECT_EQ(a.keysFile(), saved);
    // The next upload still announces the expiry and tries again with the kept key.
    r = send(a, source(kToken), {"y"});
    auto rots = c.requests("/api/agent/rotate");
    ASSERT_EQ(rots.size(), 2u);
    EXPECT_TRUE(signedWith(rots[1], "/api/agent/rotate", *k));
  }
}

}  // namespace
}  // namespace de::protocol
