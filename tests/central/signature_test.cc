// Every signed endpoint refuses a request whose signature does not hold up,
// before reading its body when the head alone shows it, and what strangers
// and one busy key can make the server hold is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "central/central_harness.h"
#include "central/enroll_helper.h"
#include "central/raw_conn.h"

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
    // A clock outside the window is refused without reading as a rejected key.
    int status = 401;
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
      {"stale time stamp", k.key.id, signFor(k.key, path, body, now - 400), body, 403},
      {"time stamp from the future", k.key.id, signFor(k.key, path, body, now + 400), body, 403},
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
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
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

// ---- what a stranger can make the server hold ----

// VmHWM of the process, in KiB: the most it has ever held.
long peakKiB(pid_t pid) {
  std::string status = readText("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A request that cannot be authenticated is answered from its head alone:
// the server reads none of the 60 MiB it announces, and answers with the
// status the endpoint gives that fault.
TEST_F(CentralSignature, RefusesFromTheHeadBeforeAnyBody) {
  const uint64_t big = 60ull << 20;
  const std::string ingest = "/api/ingest";
  signature fresh = signFor(k.key, ingest, "{}");
  signature used = signFor(k.key, "/api/agent/commands", "{}");
  ASSERT_EQ(c.withSignature(k.key.id, used, "/api/agent/commands", "{}").status, 200);
  auto sigHeaders = [](const std::string& key, const signature& s) {
    return headerList{
        {"X-Nydo-Key", key}, {"X-Nydo-Ts", s.ts}, {"X-Nydo-Nonce", s.nonce}, {"X-Nydo-Sig", s.sig}};
  };
  headerList stale = sigHeaders(k.key.id, signFor(k.key, ingest, "{}", unixNow() - 400));
  headerList shortSig = sigHeaders(k.key.id, fresh);
  shortSig[3].second = "abc";
  headerList twice = sigHeaders(k.key.id, fresh);
  twice.push_back({"X-Nydo-Key", k.key.id});
  struct {
    const char* name;
    std::string method, target;
    headerList headers;
    uint64_t length;
    int status;
  } cases[] = {
      {"no authentication", "POST", ingest, {}, big, 401},
      {"unknown key", "POST", ingest, sigHeaders("k_000000000000000000000000", fresh), big, 401},
      {"stale time stamp", "POST", ingest, stale, big, 403},
      {"signature of the wrong shape", "POST", ingest, shortSig, big, 401},
      {"key header twice", "POST", ingest, twice, big, 401},
      {"only the key header", "POST", ingest, {{"X-Nydo-Key", k.key.id}}, big, 401},
      {"replayed nonce", "POST", "/api/agent/commands", sigHeaders(k.key.id, used), big, 401},
      {"unknown bearer token",
       "POST",
       "/api/agent/enroll",
       {{"Authorization", "Bearer nope"}},
       big,
       401},
      {"enrollment without a token", "POST", "/api/agent/enroll", {}, big, 401},
      {"bearer in place of a signature",
       "POST",
       "/api/agent/commands",
       {{"Authorization", "Bearer nydo_demo"}},
       big,
       401},
      {"unknown path", "POST", "/api/nowhere", {}, big, 404},
      {"wrong method", "PUT", ingest, sigHeaders(k.key.id, fresh), big, 405},
      {"health with a large body", "POST", "/health", {}, big, 413},
      {"signed, beyond the largest upload", "POST", ingest, sigHeaders(k.key.id, fresh),
       (64ull << 20) + 1, 413},
  };
  for (auto& tc : cases) {
    rawConn conn(c.port());
    ASSERT_TRUE(conn.ok()) << tc.name;
    ASSERT_TRUE(conn.send(head(tc.method, tc.target, tc.headers, tc.length))) << tc.name;
    EXPECT_EQ(conn.status(std::chrono::seconds(5)), tc.status) << tc.name;
    EXPECT_TRUE(conn.closedWithin(std::chrono::seconds(5))) << tc.name;
  }
  // Still serving, and the fresh signature was never used up.
  EXPECT_EQ(c.post("/health", "").status, 200);
  EXPECT_EQ(c.withSignature(k.key.id, fresh, ingest, "{}").status, 200);
  // A refusal without a body keeps the connection.
  rawConn kept(c.port());
  ASSERT_TRUE(kept.send(head("POST", "/api/nowhere", {}, 0)));
  EXPECT_EQ(kept.status(std::chrono::seconds(5)), 404);
  ASSERT_TRUE(kept.send(head("POST", "/health", {}, 0)));
  EXPECT_EQ(kept.status(std::chrono::seconds(5)), 200);
}

// Six strangers sending 64 MiB each cost the server next to nothing.
TEST_F(CentralSignature, UnauthenticatedBodiesHoldNoMemory) {
  const uint64_t size = 64ull << 20;
  long before = peakKiB(c.pid());
  ASSERT_GT(before, 0);
  std::vector<std::thread> senders;
  for (int i = 0; i < 6; ++i) {
    senders.emplace_back([&, i] {
      rawConn conn(c.port());
      std::string chunk(1 << 20, '[');
      bool sent = conn.send(head("POST", i % 2 ? "/api/ingest" : "/api/agent/enroll", {}, size));
      // The server may stop reading and close before all of it is sent.
      for (uint64_t done = 0; sent && done < size; done += chunk.size()) sent = conn.send(chunk);
    });
  }
  for (auto& t : senders) t.join();
  long after = peakKiB(c.pid());
  EXPECT_LT(after - before, 16 * 1024) << "peak before " << before << " KiB, after " << after;
  EXPECT_EQ(c.post("/health", "").status, 200);
  EXPECT_EQ(c.postSigned(k.key, "/api/agent/commands", "{}").status, 200);
}

// A connection that never completes its head is dropped after a short time,
// and while the connections the server takes at once are all held so, a new
// one waits for a free place instead of being served or refused.
TEST(CentralConnections, SilentConnectionsAreCappedAndDropped) {
  runningCentral c({"--token", "nydo_demo", "--max-connections", "3"});
  std::vector<std::unique_ptr<rawConn>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<rawConn>(c.port()));
    ASSERT_TRUE(silent.back()->send("POST /api/ingest HTTP/1.1\r\nHost: x\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rawConn waiting(c.port());
  ASSERT_TRUE(waiting.send(head("GET", "/health", {}, 0)));
  EXPECT_EQ(waiting.status(std::chrono::seconds(2)), 0);
  for (auto& s : silent) EXPECT_TRUE(s->closedWithin(std::chrono::seconds(15)));
  EXPECT_EQ(waiting.status(std::chrono::seconds(5)), 200);
}

// One key signing as fast as it can fills only its own share of the nonce
// memory: it is answered 503 (busy, not a rejected key) once its share is
// full, every other key goes on as before, and a nonce it used is still a
// replay. Once its nonces leave the window it may sign again.
TEST(CentralNonces, OneKeyCannotLockOutAnother) {
  runningCentral c({"--token", "nydo_demo", "--key-nonces", "20", "--window", "5"});
  issuedKey flood = enrollAs(c, "win-flood");
  issuedKey calm = enrollAs(c, "win-calm");
  const std::string path = "/api/agent/commands";
  signature first = signFor(flood.key, path, "{}");
  ASSERT_EQ(c.withSignature(flood.key.id, first, path, "{}").status, 200);
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    int status = c.postSigned(flood.key, path, "{}").status;
    EXPECT_TRUE(status == 200 || status == 503) << status;
    refused += status == 503;
  }
  EXPECT_GE(refused, 19);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.postSigned(calm.key, path, "{}").status, 200) << i;
  EXPECT_EQ(c.withSignature(flood.key.id, first, path, "{}").status, 401);
  std::string log = readText(c.log());
  EXPECT_NE(log.find("401 nonce replayed key=" + flood.key.id), std::string::npos) << log;
  EXPECT_NE(log.find("503 too many nonces for one key key=" + flood.key.id), std::string::npos)
      << log;
  EXPECT_TRUE(eventually([&] { return c.postSigned(flood.key, path, "{}").status == 200; }));
}

}  // namespace
}  // namespace de::testing
