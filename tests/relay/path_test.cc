// The pure pieces of the relay: path decoding and canonical form, the
// endpoint filter, path and query joins, the central URL and listen address.
#include <gtest/gtest.h>

#include "agent/relay/framing.h"
#include "agent/relay/listener.h"
#include "agent/relay/path.h"
#include "agent/relay/target.h"

using namespace de::relay;

TEST(RelayPath, CanonicalForm) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/api/ingest", "/api/ingest"},
      {"/api//ingest", "/api/ingest"},
      {"/api/agent/../../x", "/x"},
      {"/../../etc", "/etc"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"//", "/"},
      {"", "/"},
      {"/", "/"},
      {"/agent/", "/agent/"},
      {"/a/.", "/a"},
      {"/a/..b/c", "/a/..b/c"},
      {"/api/agent/.hidden", "/api/agent/.hidden"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(canonicalPath(c.in), c.want) << c.in;
    EXPECT_EQ(isCanonicalPath(c.in), std::string(c.in) == c.want) << c.in;
  }
}

TEST(RelayPath, Filter) {
  for (const char* p : {"/api/ingest", "/api/agent/enroll", "/api/agent/commands/report",
                        "/agent/anything", "/health", "/api/agent/"}) {
    EXPECT_TRUE(allowedPath(p)) << p;
  }
  for (const char* p : {"/api/ingest/", "/api/agent", "/health/", "/HEALTH", "/", "/api/other",
                        "/api/ingestx", "/Agent/x", ""}) {
    EXPECT_FALSE(allowedPath(p)) << p;
  }
}

TEST(RelayPath, DecodeAndEscape) {
  std::string out;
  EXPECT_TRUE(decodePath("/a%2Fb%20c", out));
  EXPECT_EQ(out, "/a/b c");
  for (const char* bad : {"/a%", "/a%4", "/a%zz", "%g0"}) EXPECT_FALSE(decodePath(bad, out)) << bad;
  EXPECT_EQ(escapePath("/a b/ç?#%"), "/a%20b/%C3%A7%3F%23%25");
  EXPECT_EQ(escapePath("/api/agent/x:y@z;a=b,c&d+e$f~g"), "/api/agent/x:y@z;a=b,c&d+e$f~g");
}

TEST(RelayPath, Ambiguous) {
  struct {
    const char* raw;
    bool ambiguous;
  } cases[] = {
      {"/api/agent/enroll", false},
      {"/api/agent/a%20b", false},
      {"/api/agent/a%C3%A7%C3%A3o", false},
      {"/api/agent/\xf0\x9f\x98\x80", false},  // U+1F600, raw
      {"/api/agent/%ef%bf%bf", false},         // U+FFFF
      {"/api/agent/x:y@z,a=b&c+d$e~f", false},
      {"/api/agent/.hidden", false},  // a plain dot is the canonical form's business
      {"/api/agent/%2e", true},
      {"/api/agent/%2E", true},
      {"/api/agent/%2f", true},
      {"/api/agent/%2F", true},
      {"/api/agent/%5c", true},
      {"/api/agent/%5C", true},
      {"/api/agent/%25", true},
      {"/api/agent/\\", true},
      {"/api/agent/;", true},
      {"/api/agent/%3B", true},
      {"/api/agent/%00", true},
      {"/api/agent/%09", true},
      {"/api/agent/%1f", true},
      {"/api/agent/%7F", true},
      {"/api/agent/%C2%80", true},  // C1 controls
      {"/api/agent/%C2%9F", true},
      {"/api/agent/%C2%A0", false},  // NBSP: printable
      {"/api/agent/%C0%AE", true},   // overlong "."
      {"/api/agent/%C1%81", true},
      {"/api/agent/%E0%80%AE", true},
      {"/api/agent/%F0%80%80%AE", true},
      {"/api/agent/%ED%A0%80", true},     // a surrogate
      {"/api/agent/%F4%90%80%80", true},  // past U+10FFFF
      {"/api/agent/%80", true},
      {"/api/agent/%C3", true},  // cut short
      {"/api/agent/\xc0\xae", true},
      {"/api/agent/\xff", true},
  };
  for (auto& c : cases) {
    std::string decoded;
    ASSERT_TRUE(decodePath(c.raw, decoded)) << c.raw;
    EXPECT_EQ(ambiguousPath(c.raw, decoded), c.ambiguous) << c.raw;
  }
}

TEST(RelayTarget, Joins) {
  struct {
    const char *base, *path, *want;
  } paths[] = {
      {"", "/api/ingest", "/api/ingest"},
      {"/base", "/api/ingest", "/base/api/ingest"},
      {"/base/", "/api/ingest", "/base/api/ingest"},
      {"/base", "x", "/base/x"},
      {"/b%20c", "/a%2Fb", "/b%20c/a%2Fb"},
      {"", "", "/"},
  };
  for (auto& c : paths) {
    std::string out;
    appendJoinedPath(out, c.base, c.path);
    EXPECT_EQ(out, c.want) << c.base << " + " << c.path;
  }
  struct {
    const char *base, *query, *want;
  } queries[] = {
      {"", "", ""}, {"k=v", "", "?k=v"}, {"", "x=1", "?x=1"}, {"k=v", "x=1", "?k=v&x=1"}};
  for (auto& c : queries) {
    std::string out;
    appendJoinedQuery(out, c.base, c.query);
    EXPECT_EQ(out, c.want);
  }
}

TEST(RelayListen, SplitsAddress) {
  struct {
    const char *in, *host, *port;
  } good[] = {{":8787", "", "8787"},
              {"", "", "80"},
              {"127.0.0.1:8787", "127.0.0.1", "8787"},
              {"[::1]:80", "::1", "80"},
              {"localhost:http", "localhost", "http"},
              {"127.0.0.1:", "127.0.0.1", "0"}};
  for (auto& c : good) {
    listenAddress a;
    ASSERT_TRUE(splitListenAddress(c.in, a).ok()) << c.in;
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
  struct {
    const char *in, *message;
  } bad[] = {{"8787", "address 8787: missing port in address"},
             {"127.0.0.1", "address 127.0.0.1: missing port in address"},
             {"::1:80", "address ::1:80: too many colons in address"},
             {"[::1]", "address [::1]: missing port in address"},
             // Past 65535 a number would wrap to another port.
             {"127.0.0.1:99999", "address 99999: invalid port"},
             {":65536", "address 65536: invalid port"},
             {"[::1]:123456", "address 123456: invalid port"}};
  for (auto& c : bad) {
    listenAddress a;
    de::error e = splitListenAddress(c.in, a);
    EXPECT_FALSE(e.ok()) << c.in;
    EXPECT_EQ(e.message, c.message);
  }
  listenAddress top;
  ASSERT_TRUE(splitListenAddress("127.0.0.1:65535", top).ok());
  EXPECT_EQ(top.port, "65535");
}

TEST(RelayFraming, FoldedLines) {
  EXPECT_TRUE(foldsLines("GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n"));
  EXPECT_TRUE(foldsLines("GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n"));
  EXPECT_FALSE(foldsLines("GET / HTTP/1.1\r\nX: a b\r\n\r\n"));
}
