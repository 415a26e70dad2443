// Request signing and the exchange with the server: fixed vectors for the
// signature, and real requests checked the way the server checks them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <set>

#include "agent/http/client.h"
#include "agent/protocol/exchange.h"
#include "protocol/test_servers.h"

namespace de::protocol {
namespace {

using testing::always;
using testing::reply;
using testing::server;

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// What a receiver holding the secret computes from the four headers, the
// endpoint path and the body bytes.
std::string expectedSig(const std::string& secret, const std::string& ts, const std::string& nonce,
                        const std::string& path, const std::string& body) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
  std::string canonical = ts + "\n" + nonce + "\n" + path + "\n" + hex(d, sizeof d);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), mac, &len);
  return hex(mac, len);
}

bool lowerHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Sign, KnownVectors) {
  // Expected signatures computed outside this code base with the OpenSSL
  // command line, e.g. for the first row:
  //   h=$(printf '%s' '{}' | openssl dgst -sha256 -r | cut -d' ' -f1)
  //   printf '1700000000\nABCD__A_A_AQgwFau-\n/api/agent/rotate\n%s' "$h" |
  //     openssl dgst -sha256 -hmac 'sEcReT/with+chars='
  // and the nonce by mapping each byte's low 6 bits onto the URL-safe Base64
  // alphabet in Python.
  const std::array<unsigned char, 18> mixed = {0x00, 0x41, 0x82, 0xC3, 0xFF, 0x3F,
                                               0x40, 0x7F, 0x80, 0xBF, 0xC0, 0x10,
                                               0x20, 0x30, 0x05, 0x9A, 0xEE, 0x7E};
  std::array<unsigned char, 18> ones;
  ones.fill(0xFF);
  struct {
    std::string secret;
    std::string path, body;
    int64_t ts;
    std::array<unsigned char, 18> random;
    std::string nonce, sig;
  } cases[] = {
      // The two-byte body of a rotation.
      {"sEcReT/with+chars=", "/api/agent/rotate", "{}", 1700000000, mixed, "ABCD__A_A_AQgwFau-",
       "50ca5abce0b67421d3237567ba6a49d62cd59ddbe6001822defeb78bbde749c4"},
      {"sEcReT/with+chars=", "/api/ingest", "{\"vendor\":\"rustinel\",\"lines\":[\"a\\u00e9\"]}",
       1712345678, mixed, "ABCD__A_A_AQgwFau-",
       "f4f106d172ef8c5cefe393e1a9adab3e265c2cc6b626f72f50769cb230e08caa"},
      // The secret's UTF-8 bytes as stored, trailing space included.
      {"cl\xc3\xa9 secreta ", "/api/agent/commands", R"({"agent_id":"win-1a2b3c4d"})", 5, ones,
       "__________________", "f9112496eb2472f7bcfd8c17924e176385d9b01b92019530ec393c9036958569"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    key k{"k-2024-01", tc.secret, 0, "win-1"};
    signature s = signWith(tc.path, tc.body, k, tc.ts, tc.random);
    EXPECT_EQ(s.keyID, "k-2024-01");
    EXPECT_EQ(s.ts, std::to_string(tc.ts));
    EXPECT_EQ(s.nonce, tc.nonce);
    EXPECT_EQ(s.sig, tc.sig);
  }
}

TEST(Sign, FreshValuesEachTime) {
  key k{"kid", "secret", 0, ""};
  std::set<std::string> nonces;
  for (int i = 0; i < 50; ++i) {
    signature s = sign("/api/ingest", "{}", k);
    EXPECT_EQ(s.nonce.size(), 18u);
    EXPECT_EQ(s.nonce.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(lowerHex64(s.sig)) << s.sig;
    ASSERT_FALSE(s.ts.empty());
    EXPECT_NE(s.ts[0], '0');
    EXPECT_EQ(s.ts.find_first_not_of("0123456789"), std::string::npos);
    int64_t now = time(nullptr);
    EXPECT_LE(std::abs(std::stoll(s.ts) - now), 1);
    EXPECT_EQ(s.sig, expectedSig("secret", s.ts, s.nonce, "/api/ingest", "{}"));
    nonces.insert(s.nonce);
  }
  EXPECT_EQ(nonces.size(), 50u);
}

// A link with just what an exchange needs.
centralLink linkTo(const std::string& server, bool insecure = false) {
  centralLink link;
  link.server = server;
  link.client = http::newClient(insecure);
  return link;
}

TEST(Exchange, SignedRequestUnderABasePath) {
  server s(always(reply{200, R"({"accepted":2})"}));
  centralLink a = linkTo(s.url() + "/edr/v1");
  key k{"key-77", "the secret", 0, "win-1"};
  std::string body = R"({"lines":["x"]})";
  exchangeReply got = doExchange(a, "/api/ingest", body, "", &k);
  ASSERT_TRUE(got.err.ok()) << got.err.message;
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"accepted":2})");

  ASSERT_EQ(s.requests().size(), 1u);
  const testing::request r = s.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/edr/v1/api/ingest");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "diriver-edivu-go/3.1-go");
  EXPECT_EQ(r.headerCount("Authorization"), 0);
  EXPECT_EQ(r.header("X-Nydo-Key"), "key-77");
  // The signature covers the endpoint path alone, not the base path.
  EXPECT_EQ(r.header("X-Nydo-Sig"), expectedSig("the secret", r.header("X-Nydo-Ts"),
                                                r.header("X-Nydo-Nonce"), "/api/ingest", body));
  // Each header once, the signature headers in their order.
  std::vector<std::string> nydo;
  for (const auto& [name, value] : r.headers) {
    EXPECT_EQ(r.headerCount(name), 1) << name;
    if (name.starts_with("X-Nydo-")) nydo.push_back(name);
  }
  EXPECT_EQ(nydo,
            (std::vector<std::string>{"X-Nydo-Key", "X-Nydo-Ts", "X-Nydo-Nonce", "X-Nydo-Sig"}));
}

TEST(Exchange, TokenAndKeyChooseTheAuthentication) {
  server s(always(reply{}));
  centralLink a = linkTo(s.url());
  key k{"kid", "sec", 0, ""};

  ASSERT_TRUE(doExchange(a, "/api/agent/enroll", "{}", "inst-token-123", nullptr).err.ok());
  ASSERT_TRUE(doExchange(a, "/api/agent/rotate", "{}", "", &k).err.ok());
  ASSERT_TRUE(doExchange(a, "/api/agent/commands", "{}", "", &k).err.ok());

  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer inst-token-123");
  for (const char* h : {"X-Nydo-Key", "X-Nydo-Ts", "X-Nydo-Nonce", "X-Nydo-Sig"}) {
    EXPECT_EQ(reqs[0].headerCount(h), 0) << h;
  }
  for (int i : {1, 2}) {
    EXPECT_EQ(reqs[i].headerCount("Authorization"), 0);
    EXPECT_EQ(reqs[i].header("X-Nydo-Sig"),
              expectedSig("sec", reqs[i].header("X-Nydo-Ts"), reqs[i].header("X-Nydo-Nonce"),
                          reqs[i].target, "{}"));
  }
  // Consecutive signed requests never share a nonce; in the same second they
  // share the time stamp.
  EXPECT_NE(reqs[1].header("X-Nydo-Nonce"), reqs[2].header("X-Nydo-Nonce"));
  EXPECT_LE(std::stoll(reqs[2].header("X-Nydo-Ts")) - std::stoll(reqs[1].header("X-Nydo-Ts")), 1);
  // One client carried all three over one connection.
  EXPECT_EQ(s.connections(), 1);
}

TEST(Exchange, StatusesAndFailures) {
  for (int status : {401, 404, 500}) {
    SCOPED_TRACE(status);
    server s(always(reply{status, "refused " + std::to_string(status)}));
    centralLink a = linkTo(s.url());
    exchangeReply got = doExchange(a, "/api/ingest", "{}", "tok", nullptr);
    EXPECT_TRUE(got.err.ok()) << got.err.message;
    EXPECT_EQ(got.status, status);
    EXPECT_EQ(got.body, "refused " + std::to_string(status));
  }
  {
    reply r;
    r.hangUp = true;
    server s(always(r));
    centralLink a = linkTo(s.url());
    exchangeReply got = doExchange(a, "/api/ingest", "{}", "tok", nullptr);
    EXPECT_FALSE(got.err.ok());
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.body, "");
  }
  {
    // A malformed server address: nothing is sent anywhere.
    centralLink a = linkTo("127.0.0.1:1");
    exchangeReply got = doExchange(a, "/api/ingest", "{}", "tok", nullptr);
    EXPECT_FALSE(got.err.ok());
    EXPECT_EQ(got.status, 0);
  }
}

TEST(Exchange, InsecureFlagAcceptsASelfSignedServer) {
  testing::testCert cert = testing::makeCert("DNS:central.invalid");
  server s(always(reply{200, "ok"}), cert);
  key k{"kid", "sec", 0, ""};
  centralLink strict = linkTo(s.url());
  EXPECT_FALSE(doExchange(strict, "/api/ingest", "{}", "", &k).err.ok());
  centralLink loose = linkTo(s.url(), true);
  exchangeReply got = doExchange(loose, "/api/ingest", "{}", "", &k);
  ASSERT_TRUE(got.err.ok()) << got.err.message;
  EXPECT_EQ(got.body, "ok");
}

}  // namespace
}  // namespace de::protocol
