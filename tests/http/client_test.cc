// The HTTP client against real servers on 127.0.0.1: replies of every kind,
// bounded and gzip-decoded bodies, failures before and after the status line,
// connection reuse and expiry, and certificate checks.
#include "agent/http/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "protocol/test_servers.h"

namespace de::http {
namespace {

using testing::always;
using testing::reply;
using testing::server;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

response postTo(client& c, const std::string& url, std::string_view body = "{}") {
  return send(c, url, {{"Content-Type", "application/json"}}, body);
}

// Bytes that are easy to check for order: each 4-byte group names its offset.
std::string patterned(size_t n) {
  std::string s;
  s.reserve(n + 16);
  for (size_t i = 0; s.size() < n; i += 4) {
    char group[5];
    snprintf(group, sizeof group, "%04zx", (i / 4) & 0xffff);
    s.append(group, 4);
  }
  s.resize(n);
  return s;
}

TEST(HttpClient, EveryStatusIsAReplyWithItsBody) {
  struct {
    int status;
    std::string body;
    testing::headerPairs headers;
  } cases[] = {
      {200, R"({"ok":true})", {}},
      {201, "created", {}},
      {204, "", {}},
      // A redirect is handed back as it is, never followed.
      {302, "moved", {{"Location", "/elsewhere"}}},
      {307, "moved", {{"Location", "/elsewhere"}}},
      {400, "bad", {}},
      {401, R"({"error":"unauthorized"})", {}},
      {404, "not found", {}},
      {500, "internal", {}},
      {503, "", {}},
  };
  auto c = newClient(false);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    reply r;
    r.status = tc.status;
    r.body = tc.body;
    r.headers = tc.headers;
    server s(always(r));
    response got = postTo(*c, s.url() + "/api/ingest");
    EXPECT_TRUE(got.err.ok()) << got.err.message;
    EXPECT_EQ(got.status, tc.status);
    EXPECT_EQ(got.body, tc.body);
    ASSERT_EQ(s.requests().size(), 1u);
    EXPECT_EQ(s.requests()[0].target, "/api/ingest");
  }
}

TEST(HttpClient, SendsTheBodyExactlyWithSetHeaders) {
  server s(always(reply{}));
  auto c = newClient(false);
  std::string body("{\"a\":\"\0\xff\"}\n", 12);
  response got = send(
      *c, s.url() + "/base/api/x?q=1",
      {{"Content-Type", "text/plain"}, {"X-One", "first"}, {"Content-Type", "application/json"}},
      body);
  ASSERT_TRUE(got.err.ok()) << got.err.message;
  ASSERT_EQ(s.requests().size(), 1u);
  const testing::request r = s.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/base/api/x?q=1");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Length"), "12");
  // Setting a header again replaces it.
  EXPECT_EQ(r.headerCount("Content-Type"), 1);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-One"), "first");
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(s.port()));
}

TEST(HttpClient, ReplyIsCutAtOneMebibyteOfDecodedBytes) {
  std::string big = patterned(2 * kMiB);
  struct {
    const char* name;
    std::string body;
    bool gzip;
    size_t want;
  } cases[] = {
      {"plain 2 MiB", big, false, kMiB},
      {"gzip 2 MiB", big, true, kMiB},
      {"exactly 1 MiB", big.substr(0, kMiB), false, kMiB},
      {"gzip small", R"({"accepted":3})", true, 14},
      {"gzip empty", "", true, 0},
  };
  auto c = newClient(false);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reply r;
    r.body = tc.body;
    r.gzip = tc.gzip;
    server s(always(r));
    response got = postTo(*c, s.url() + "/api/ingest");
    ASSERT_TRUE(got.err.ok()) << got.err.message;
    EXPECT_EQ(got.status, 200);
    ASSERT_EQ(got.body.size(), tc.want);
    EXPECT_TRUE(got.body == tc.body.substr(0, tc.want));
  }
}

TEST(HttpClient, GzipCountsDecodedBytesNotWireBytes) {
  // 8 MiB of zeros compress to a few KiB; only the first MiB is decoded and kept.
  reply r;
  r.body.assign(8 * kMiB, '0');
  r.gzip = true;
  server s(always(r));
  auto c = newClient(false);
  response got = postTo(*c, s.url() + "/x");
  ASSERT_TRUE(got.err.ok()) << got.err.message;
  EXPECT_EQ(got.body, std::string(kMiB, '0'));
}

TEST(HttpClient, FailuresAfterTheStatusLineKeepTheBytesRead) {
  std::string gz = testing::gzipBytes(patterned(100000));
  std::string twoMembers = testing::gzipBytes("first,") + testing::gzipBytes("second");
  struct {
    const char* name;
    std::string raw;
    int status;
    std::string want;
  } cases[] = {
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
       200, "0123456789"},
      {"chunked body cut off",
       "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 500, "hello"},
      {"chunked body complete",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       200, "hello world"},
      {"body until close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end"},
      {"gzip cut in the middle",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
           "\r\n\r\n" + gz.substr(0, gz.size() / 2),
       200, ""},
      {"corrupt gzip",
       "HTTP/1.1 401 No\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnot gzip", 401, ""},
      {"concatenated gzip members",
       "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: " +
           std::to_string(twoMembers.size()) + "\r\n\r\n" + twoMembers,
       200, "first,second"},
      {"interim reply first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 OK\r\nContent-Length: 2\r\n\r\nok", 202, "ok"},
  };
  auto c = newClient(false);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reply r;
    r.raw = tc.raw;
    server s(always(r));
    response got = postTo(*c, s.url() + "/api/ingest");
    EXPECT_TRUE(got.err.ok()) << got.err.message;
    EXPECT_EQ(got.status, tc.status);
    if (std::string_view(tc.name) == "gzip cut in the middle") {
      // Whatever decoded before the cut, in order, and nothing invented.
      EXPECT_GT(got.body.size(), 0u);
      EXPECT_TRUE(patterned(100000).starts_with(got.body));
    } else {
      EXPECT_EQ(got.body, tc.want);
    }
  }
}

TEST(HttpClient, NoStatusLineIsAnError) {
  auto c = newClient(false);
  // A hang-up before any byte, then replies whose first line is no status.
  std::vector<reply> replies(1);
  replies[0].hangUp = true;
  for (const char* raw :
       {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "HTTP/1.1 000 Oops\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n"}) {
    replies.emplace_back().raw = raw;
  }
  for (const reply& r : replies) {
    SCOPED_TRACE(r.hangUp ? "hang-up" : r.raw);
    server s(always(r));
    response got = postTo(*c, s.url() + "/api/ingest");
    EXPECT_FALSE(got.err.ok());
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.body, "");
  }
  {
    // A port that nobody listens on: bind one, note it, close it.
    int port;
    {
      server gone(always(reply{}));
      port = gone.port();
    }
    response got =
        postTo(*c, "http://agent:hunter2@127.0.0.1:" + std::to_string(port) + "/api/ingest");
    EXPECT_FALSE(got.err.ok());
    EXPECT_EQ(got.status, 0);
    EXPECT_NE(got.err.message.find("127.0.0.1"), std::string::npos) << got.err.message;
    // The message is logged: a password in the server address stays out of it.
    EXPECT_EQ(got.err.message.find("hunter2"), std::string::npos) << got.err.message;
  }
}

TEST(HttpClient, UnusableUrlIsAnErrorAndNothingIsSent) {
  server s(always(reply{}));
  std::string hostPort = "127.0.0.1:" + std::to_string(s.port());
  const std::string bad[] = {
      hostPort + "/api/ingest",                // no scheme
      "ftp://" + hostPort + "/api/ingest",     // another scheme
      "http:///api/ingest",                    // no host
      "http://127.0.0.1:99999/api/ingest",     // port out of range
      "http://127.0.0.1:8o/api/ingest",        // port not a number
      "http://" + hostPort + "/api/\ningest",  // control character
      "http://[::1/api/ingest",                // unclosed bracket
      "http://bad host/api/ingest",            // space in host
      "",
  };
  auto c = newClient(false);
  for (const auto& u : bad) {
    SCOPED_TRACE(u);
    response got = postTo(*c, u);
    EXPECT_FALSE(got.err.ok());
    EXPECT_EQ(got.status, 0);
  }
  EXPECT_EQ(s.connections(), 0);
}

// A header value that cannot be sent fails that request alone, before a byte
// leaves: never an exception out of the call, never a header split in two.
// The client carries the next request as before.
TEST(HttpClient, HeaderValuesThatCannotBeSentFailTheRequestAlone) {
  server s(always(reply{200, "ok"}));
  const std::string url = s.url() + "/api/ingest";
  struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"70,000 bytes", std::string(70000, 'k')},
      {"one byte past the limit", std::string(kMaxHeaderValue + 1, 'k')},
      {"10 MB", std::string(10'000'000, 'k')},
      {"CR LF and a field", "k_a\r\nX-Injected: yes"},
      {"LF alone", "k_a\nX-Injected: yes"},
      {"CR alone", "k_a\rX-Injected: yes"},
      {"NUL", std::string("k_a\0b", 5)},
      {"DEL", "k_a\x7f"},
  };
  auto c = newClient(false);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    response got = send(*c, url, {{"X-Nydo-Key", t.value}}, "{}");
    EXPECT_FALSE(got.err.ok());
    EXPECT_NE(got.err.message.find("X-Nydo-Key"), std::string::npos) << got.err.message;
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(got.body.empty());
  }
  EXPECT_EQ(s.connections(), 0);
  EXPECT_TRUE(s.requests().empty());

  // The longest value that fits goes out whole, tabs and spaces inside kept.
  std::string longest(kMaxHeaderValue, 'k');
  longest[10] = '\t';
  longest[20] = ' ';
  response ok = send(*c, url, {{"X-Nydo-Key", longest}}, "{}");
  ASSERT_TRUE(ok.err.ok()) << ok.err.message;
  EXPECT_EQ(ok.status, 200);
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].header("X-Nydo-Key"), longest);
  EXPECT_EQ(s.requests()[0].headerCount("X-Injected"), 0);
}

TEST(HttpClient, AnEmptyHostNameWithAPortIsThisMachine) {
  server s(always(reply{200, "here"}));
  auto c = newClient(false);
  response got = postTo(*c, "http://:" + std::to_string(s.port()) + "/api/ingest");
  ASSERT_TRUE(got.err.ok()) << got.err.message;
  EXPECT_EQ(got.body, "here");
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].header("Host"), ":" + std::to_string(s.port()));
}

TEST(HttpClient, ConsecutiveRequestsShareOneConnection) {
  server s(always(reply{200, "ok"}));
  auto c = newClient(false);
  for (int i = 0; i < 3; ++i) {
    response got = postTo(*c, s.url() + "/api/ingest");
    ASSERT_TRUE(got.err.ok()) << got.err.message;
    EXPECT_EQ(got.body, "ok");
  }
  EXPECT_EQ(s.connections(), 1);
  EXPECT_EQ(s.requests().size(), 3u);
}

TEST(HttpClient, ConnectionsThatCannotCarryAnotherRequestAreNotReused) {
  auto c = newClient(false);
  struct {
    const char* name;
    reply r;
  } cases[] = {
      {"server said close",
       [] {
         reply r;
         r.close = true;
         r.body = "bye";
         return r;
       }()},
      {"reply cut at the limit",
       [] {
         reply r;
         r.body.assign(kMiB + 10, 'x');
         return r;
       }()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server s(always(tc.r));
    for (int i = 0; i < 2; ++i) {
      response got = postTo(*c, s.url() + "/api/ingest");
      ASSERT_TRUE(got.err.ok()) << got.err.message;
      EXPECT_EQ(got.status, 200);
    }
    EXPECT_EQ(s.connections(), 2);
  }
}

TEST(HttpClient, StaleKeptConnectionIsReplacedTransparently) {
  auto c = newClient(false);
  {
    // The server closes each connection right after its reply without saying
    // so; the next request notices before sending and dials anew.
    reply r{200, "ok"};
    r.dropAfter = true;
    server s(always(r));
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(50ms);
      response got = postTo(*c, s.url() + "/api/ingest");
      ASSERT_TRUE(got.err.ok()) << got.err.message;
      EXPECT_EQ(got.body, "ok");
    }
    EXPECT_EQ(s.connections(), 2);
  }
  {
    // The server reads the second request on the kept connection and closes
    // it without a reply. The request left whole, so the server may have
    // acted on it: sending it again would replay the same signature. The
    // failure is the exchange's error, and the next request dials anew.
    server s([](const testing::request& r) {
      reply out{200, "conn " + std::to_string(r.connection)};
      if (r.connection == 1 && r.body == "second") out.hangUp = true;
      return out;
    });
    ASSERT_EQ(postTo(*c, s.url() + "/x", "first").body, "conn 1");
    response got = postTo(*c, s.url() + "/x", "second");
    EXPECT_FALSE(got.err.ok());
    EXPECT_EQ(got.status, 0);
    ASSERT_EQ(s.requests().size(), 2u);
    EXPECT_EQ(s.requests()[1].body, "second");
    EXPECT_EQ(postTo(*c, s.url() + "/x", "third").body, "conn 2");
    EXPECT_EQ(s.requests().size(), 3u);
  }
  {
    // A new connection that fails the same way is an error, not retried.
    reply r;
    r.hangUp = true;
    server s(always(r));
    EXPECT_FALSE(postTo(*c, s.url() + "/x").err.ok());
    EXPECT_EQ(s.requests().size(), 1u);
  }
}

TEST(HttpClient, KeepsAtMostTwoIdleConnections) {
  server a(always(reply{})), b(always(reply{})), third(always(reply{}));
  auto c = newClient(false);
  for (server* s : {&a, &b, &third, &b, &a}) {
    ASSERT_TRUE(postTo(*c, s->url() + "/x").err.ok());
  }
  // Three origins for two places: a's connection was the oldest idle one and
  // was closed when third's joined the pool; b's stayed.
  EXPECT_EQ(a.connections(), 2);
  EXPECT_EQ(b.connections(), 1);
  EXPECT_EQ(third.connections(), 1);
}

TEST(HttpClient, IdleConnectionIsClosedWhenItsTimeRunsOut) {
  clientSettings settings;
  settings.idleTimeout = 300ms;
  auto c = newClient(settings);
  server s(always(reply{}));
  ASSERT_TRUE(postTo(*c, s.url() + "/x").err.ok());
  // Closed by the client on its own, with no further request to prompt it.
  for (int i = 0; i < 100 && s.closedByClient() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.closedByClient(), 1);
  ASSERT_TRUE(postTo(*c, s.url() + "/x").err.ok());
  EXPECT_EQ(s.connections(), 2);
}

// Trusts one certificate through OpenSSL's SSL_CERT_FILE for the clients made
// while it lives, the way a system root would be trusted.
class trustedCert {
 public:
  explicit trustedCert(const testing::testCert& cert) {
    char tmpl[] = "/tmp/de-http-ca-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    ::write(fd, cert.certPem.data(), cert.certPem.size());
    ::close(fd);
    setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  ~trustedCert() {
    unsetenv("SSL_CERT_FILE");
    unlink(path_.c_str());
  }

 private:
  std::string path_;
};

TEST(HttpClient, CertificatesAreVerifiedUnlessInsecure) {
  testing::testCert forThisHost = testing::makeCert("IP:127.0.0.1");
  testing::testCert forOtherHost = testing::makeCert("DNS:central.example.test");
  reply ok{200, "secret reply"};
  server self(always(ok), forThisHost);
  server other(always(ok), forOtherHost);

  // Self-signed and unknown to the system roots.
  auto strict = newClient(false);
  response got = postTo(*strict, self.url() + "/api/ingest");
  EXPECT_FALSE(got.err.ok());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(self.requests().size(), 0u);

  auto loose = newClient(true);
  for (server* s : {&self, &other}) {
    got = postTo(*loose, s->url() + "/api/ingest");
    ASSERT_TRUE(got.err.ok()) << got.err.message;
    EXPECT_EQ(got.body, "secret reply");
  }

  // Trusted chain: accepted for the name it carries, refused for another name.
  {
    trustedCert trustSelf(forThisHost);
    auto c = newClient(false);
    got = postTo(*c, self.url() + "/api/ingest");
    EXPECT_TRUE(got.err.ok()) << got.err.message;
    EXPECT_EQ(got.body, "secret reply");
    // Kept TLS connections are reused too.
    ASSERT_TRUE(postTo(*c, self.url() + "/api/ingest").err.ok());
    EXPECT_EQ(self.connections(), 3);  // strict, loose, this one
  }
  {
    trustedCert trustOther(forOtherHost);
    auto c = newClient(false);
    got = postTo(*c, other.url() + "/api/ingest");
    EXPECT_FALSE(got.err.ok());
    EXPECT_NE(got.err.message.find("mismatch"), std::string::npos) << got.err.message;
  }
}

TEST(HttpClient, TlsBodiesArriveExactlyWhateverTheirSize) {
  // Sizes around the 16 KiB record that the header shares with the body, and
  // bodies that leave in several socket writes, one after another on the
  // same kept connection.
  std::string big = patterned(3 * kMiB + 11);
  size_t sizes[] = {0,      1,          16 * 1024 - 300, 16 * 1024, 16 * 1024 + 1,
                    200000, 256 * 1024, 256 * 1024 + 1,  kMiB + 7,  3 * kMiB + 11,
                    5};
  server s(always(reply{200, "ok"}), testing::makeCert("IP:127.0.0.1"));
  auto c = newClient(true);
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    response got = postTo(*c, s.url() + "/api/ingest", std::string_view(big).substr(0, n));
    ASSERT_TRUE(got.err.ok()) << got.err.message;
    EXPECT_EQ(got.body, "ok");
  }
  std::vector<testing::request> seen = s.requests();
  ASSERT_EQ(seen.size(), std::size(sizes));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(seen[i].header("Content-Length"), std::to_string(sizes[i]));
    EXPECT_TRUE(seen[i].body == big.substr(0, sizes[i]));
  }
  EXPECT_EQ(s.connections(), 1);
}

TEST(HttpClient, SilentServerFailsAtTheTimeLimit) {
  reply r;
  r.silent = true;
  server s(always(r));
  auto c = newClient(false);
  auto start = std::chrono::steady_clock::now();
  response got = postTo(*c, s.url() + "/api/ingest");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.err.ok());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(s.requests().size(), 1u);
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 35s);
}

}  // namespace
}  // namespace de::http
