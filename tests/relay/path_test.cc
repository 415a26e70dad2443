// The pure pieces of the relay: path decoding and canonical form, the
// endpoint filter, path and query joins, the central URL and listen address.
#include <gtest/gtest.h>

#include "agent/relay/central_url.h"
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

TEST(RelayCentralUrl, Parses) {
  centralUrl u;
  ASSERT_FALSE(parseCentralUrl("https://Central.example:8443/base%20x?k=v#frag", u));
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.host, "Central.example:8443");
  EXPECT_EQ(u.hostname, "Central.example");
  EXPECT_EQ(u.port, "8443");
  EXPECT_EQ(u.escapedPath, "/base%20x");
  EXPECT_EQ(u.path, "/base x");
  EXPECT_EQ(u.query, "k=v");
  EXPECT_TRUE(u.tls);

  ASSERT_FALSE(parseCentralUrl("http://[::1]:9000", u));
  EXPECT_EQ(u.host, "[::1]:9000");
  EXPECT_EQ(u.hostname, "::1");
  ASSERT_FALSE(parseCentralUrl("HTTP://h", u));
  EXPECT_EQ(u.port, "80");
  EXPECT_EQ(u.path, "");

  for (const char* bad : {"127.0.0.1:8080", "localhost", "central:8787", "http://", "http:///x",
                          "http://:80", "http://h:port", "http://h:99999", "http://[::1",
                          "http://a b", "http://h/%zz", "", "//host:80", "http://h\n"}) {
    EXPECT_TRUE(parseCentralUrl(bad, u)) << bad;
  }
  EXPECT_EQ(redactedUrl("https://user:secret@h:1/x"), "https://user:xxxxx@h:1/x");
  EXPECT_EQ(redactedUrl("https://h:1/a@b"), "https://h:1/a@b");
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
    ASSERT_FALSE(splitListenAddress(c.in, a)) << c.in;
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
  for (const char* bad : {"8787", "127.0.0.1", "::1:80", "[::1]"}) {
    listenAddress a;
    EXPECT_TRUE(splitListenAddress(bad, a)) << bad;
  }
}

TEST(RelayFraming, FoldedLines) {
  EXPECT_TRUE(foldsLines("GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n"));
  EXPECT_TRUE(foldsLines("GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n"));
  EXPECT_FALSE(foldsLines("GET / HTTP/1.1\r\nX: a b\r\n\r\n"));
}
