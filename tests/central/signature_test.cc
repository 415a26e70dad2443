// Every signed endpoint refuses a request whose signature does not hold up.
#include <gtest/gtest.h>

#include "central/central_harness.h"
#include "central/enroll_helper.h"

namespace de::testing {
namespace {

class CentralSignature : public ::testing::Test {
 protected:
  runningCentral c{{"--token", "nydo_demo", "--window", "300"}};
  issuedKey k = enrollAs(c, "win-sig");
};

TEST_F(CentralSignature, RefusesEveryFaultWith401) {
  const std::string path = "/api/ingest";
  const std::string body = R"({"lines":["x"],"vendor":"rustinel"})";
  int64_t now = unixNow();
  auto flip = [](std::string s) {
    s[10] = s[10] == '0' ? '1' : '0';
    return s;
  };
  struct {
    const char* name;
    std::string keyID;
    signature sig;
    std::string sentBody;
  } cases[] = {
      {"wrong signature", k.key.id,
       [&] {
         signature s = signFor(k.key, path, body);
         s.sig = flip(s.sig);
         return s;
       }(),
       body},
      {"signed with another secret", k.key.id, signFor({k.key.id, flip(k.key.secret)}, path, body),
       body},
      {"body changed after signing", k.key.id, signFor(k.key, path, body),
       R"({"lines":["y"],"vendor":"rustinel"})"},
      {"another path signed", k.key.id, signFor(k.key, "/api/agent/commands", body), body},
      {"stale time stamp", k.key.id, signFor(k.key, path, body, now - 400), body},
      {"time stamp from the future", k.key.id, signFor(k.key, path, body, now + 400), body},
      {"unknown key", "k_000000000000000000000000", signFor(k.key, path, body), body},
      {"uppercase signature", k.key.id,
       [&] {
         signature s = signFor(k.key, path, body);
         for (char& ch : s.sig) ch = char(toupper(ch));
         return s;
       }(),
       body},
      {"time stamp with fraction", k.key.id,
       [&] {
         signature s;
         s.ts = std::to_string(now) + ".5";
         s.nonce = freshNonce();
         s.sig = hmac(k.key.secret, s.ts + "\n" + s.nonce + "\n" + path + "\n" + sha256(body));
         return s;
       }(),
       body},
  };
  for (auto& tc : cases) {
    httpReply r = c.withSignature(tc.keyID, tc.sig, path, tc.sentBody);
    EXPECT_EQ(r.status, 401) << tc.name << ": " << r.body;
  }
  EXPECT_TRUE(query(c.db(), "SELECT * FROM alerts").empty());

  // Within the window either side is fine.
  EXPECT_EQ(c.withSignature(k.key.id, signFor(k.key, path, body, now - 250), path, body).status,
            200);
  EXPECT_EQ(c.withSignature(k.key.id, signFor(k.key, path, body, now + 250), path, body).status,
            200);
}

TEST_F(CentralSignature, MissingHeadersAre401) {
  signature s = signFor(k.key, "/api/agent/commands", "{}");
  headerList all = {{"X-Nydo-Key", k.key.id},
                    {"X-Nydo-Ts", s.ts},
                    {"X-Nydo-Nonce", s.nonce},
                    {"X-Nydo-Sig", s.sig}};
  for (size_t drop = 0; drop < all.size(); ++drop) {
    headerList h = all;
    h.erase(h.begin() + drop);
    EXPECT_EQ(c.post("/api/agent/commands", "{}", h).status, 401) << "without " << all[drop].first;
  }
  // A bearer token is no substitute for a signature on these endpoints.
  EXPECT_EQ(c.bearer("/api/agent/commands", "{}", "nydo_demo").status, 401);
  EXPECT_EQ(c.post("/api/agent/commands", "{}", all).status, 200);
}

TEST_F(CentralSignature, NonceIsAcceptedOncePerKey) {
  const std::string path = "/api/agent/commands";
  signature s = signFor(k.key, path, "{}");
  EXPECT_EQ(c.withSignature(k.key.id, s, path, "{}").status, 200);
  EXPECT_EQ(c.withSignature(k.key.id, s, path, "{}").status, 401);
  // The same nonce with a new time stamp and signature is still a replay.
  signature again = signFor(k.key, path, "{}", unixNow() + 1, s.nonce);
  EXPECT_EQ(c.withSignature(k.key.id, again, path, "{}").status, 401);
  // A refused request does not use a nonce up.
  signature bad = signFor(k.key, path, "{}");
  std::string good = bad.sig;
  bad.sig[0] = bad.sig[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(c.withSignature(k.key.id, bad, path, "{}").status, 401);
  bad.sig = good;
  EXPECT_EQ(c.withSignature(k.key.id, bad, path, "{}").status, 200);
  // Another key may use the same nonce text.
  issuedKey other = enrollAs(c, "win-other");
  EXPECT_EQ(
      c.withSignature(other.key.id, signFor(other.key, path, "{}", 0, s.nonce), path, "{}").status,
      200);
  std::string log = readText(c.log());
  EXPECT_NE(log.find("401 nonce replayed"), std::string::npos) << log;
}

TEST(CentralBase, SignedPathExcludesTheMountPrefix) {
  runningCentral c({"--token", "nydo_demo", "--base", "/central/"});
  httpReply e = c.bearer("/central/api/agent/enroll", enrollBody("win-base"), "nydo_demo");
  ASSERT_EQ(e.status, 200) << e.body;
  testKey k = readKey(e.body).key;
  const std::string body = R"({"lines":["a"]})";
  EXPECT_EQ(c.postSigned(k, "/central/api/ingest", body, "/api/ingest").status, 200);
  EXPECT_EQ(c.postSigned(k, "/central/api/ingest", body, "/central/api/ingest").status, 401);
  EXPECT_EQ(c.postSigned(k, "/api/ingest", body).status, 404);
  EXPECT_EQ(c.bearer("/api/agent/enroll", enrollBody("x"), "nydo_demo").status, 404);
  EXPECT_EQ(query(c.db(), "SELECT line FROM alerts").size(), 1u);
}

TEST(CentralExpiry, ExpiredKeyIs401) {
  runningCentral c({"--token", "nydo_demo", "--key-ttl", "1"});
  issuedKey k = enrollAs(c, "win-exp");
  // Expiry is whole seconds: the key is dead once the clock reaches it.
  ASSERT_TRUE(eventually([&] { return unixNow() >= k.expires; }));
  EXPECT_EQ(c.postSigned(k.key, "/api/ingest", R"({"lines":null})").status, 401);
}

}  // namespace
}  // namespace de::testing
