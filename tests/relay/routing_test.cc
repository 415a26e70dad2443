// Which requests the relay forwards, refuses or redirects, and what the
// central server sees of a forwarded one.
#include <gtest/gtest.h>

#include "harness.h"

using namespace relaytest;

TEST(RelayRouting, ForwardsRefusesAndRedirects) {
  site s;
  ASSERT_TRUE(s.listening) << s.relay.err();
  struct {
    const char* target;
    int status;
    const char* seen;      // target the central server got; "" when not forwarded
    const char* location;  // for 301
  } cases[] = {
      {"/api/ingest", 200, "/api/ingest", ""},
      {"/api/ingest?x=1&y=2", 200, "/api/ingest?x=1&y=2", ""},
      {"/api/agent/enroll", 200, "/api/agent/enroll", ""},
      {"/api/agent/commands/report", 200, "/api/agent/commands/report", ""},
      {"/agent/anything", 200, "/agent/anything", ""},
      {"/health", 200, "/health", ""},
      {"/api/agent/a%20b", 200, "/api/agent/a%20b", ""},
      {"/api/agent/a%C3%A7%C3%A3o", 200, "/api/agent/a%C3%A7%C3%A3o", ""},
      {"http://elsewhere.test/health", 200, "/health", ""},
      {"/api/ingest/", 404, "", ""},
      {"/api/agent", 404, "", ""},
      {"/health/", 404, "", ""},
      {"/HEALTH", 404, "", ""},
      {"/", 404, "", ""},
      {"/api/other", 404, "", ""},
      {"/api/ingest%2F", 404, "", ""},
      {"/api//ingest", 301, "", "/api/ingest"},
      {"/api//ingest?a=b", 301, "", "/api/ingest?a=b"},
      {"/api/agent/../../x", 301, "", "/x"},
      {"/api/agent/./enroll", 301, "", "/api/agent/enroll"},
      // Paths a server behind the relay could read otherwise than the relay
      // does go nowhere, and are not redirected either.
      {"/api/agent/a%2Fb", 404, "", ""},
      {"/api/agent/%2e%2e/%2e%2e/admin", 404, "", ""},
      {"/api/agent/%2E%2E/%2E%2E/admin/commands", 404, "", ""},
      {"/agent/..%2F..%2Fadmin", 404, "", ""},
      {"/agent/..%2f..%2fadmin", 404, "", ""},
      {"/api/agent/enroll%2e", 404, "", ""},
      {"/api/agent/..\\..\\admin/commands", 404, "", ""},
      {"/api/agent/..%5c..%5cadmin/commands", 404, "", ""},
      {"/api/agent/..%5C..%5Cadmin/commands", 404, "", ""},
      {"/api/agent/..;/..;/admin/commands", 404, "", ""},
      {"/api/agent/enroll;jsessionid=1", 404, "", ""},
      {"/api/agent/enroll%3b", 404, "", ""},
      {"/api/agent/%c0%ae%c0%ae/%c0%ae%c0%ae/admin/commands", 404, "", ""},
      {"/api/agent/%C0%AE%C0%AE/admin", 404, "", ""},
      {"/api/agent/%e0%80%ae%e0%80%ae/admin", 404, "", ""},
      {"/api/agent/%c0%af", 404, "", ""},
      {"/api/agent/%ed%a0%80", 404, "", ""},
      {"/api/agent/%ff", 404, "", ""},
      {"/api/agent/%c3", 404, "", ""},
      {"/api/agent/%252e%252e/%252e%252e/admin", 404, "", ""},
      {"/api/agent/x%00.json", 404, "", ""},
      {"/health%00", 404, "", ""},
      {"/api/agent/x%0d%0aX-Injected:%201", 404, "", ""},
      {"/api/agent/%0A2026-12-17%2000:00:00%20[+]%20forged", 404, "", ""},
      {"/api/agent/%1b[2J", 404, "", ""},
      {"/api/agent/%7f", 404, "", ""},
      {"/api/agent/%c2%85", 404, "", ""},
      // Ambiguous before redirected: the redirect would resolve what a
      // server behind the relay may read otherwise.
      {"/api//agent/..;/x", 404, "", ""},
  };
  size_t forwarded = 0;
  // Every case on one kept-alive connection, as an agent would send them.
  client cl(s.port);
  for (auto& c : cases) {
    ASSERT_TRUE(cl.send(request("POST", c.target, "", "{\"a\":1}"))) << c.target;
    response r = cl.read();
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_TRUE(r.complete) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "") << c.target;
    }
    if (c.status == 301) {
      EXPECT_EQ(r.header("Location"), c.location) << c.target;
    }
    if (*c.seen) {
      ++forwarded;
      ASSERT_TRUE(s.up.waitRequests(forwarded, std::chrono::seconds(5))) << c.target;
      auto seen = s.up.requests().back();
      EXPECT_EQ(seen.target, c.seen);
      EXPECT_EQ(seen.body, "{\"a\":1}");
      EXPECT_EQ(r.body, std::string("ok ") + c.seen);
    }
  }
  EXPECT_EQ(s.up.requests().size(), forwarded);
  EXPECT_TRUE(s.relay.logLines().empty()) << s.relay.out();
}

TEST(RelayRouting, CentralPathQueryHostAndHeaders) {
  upstream up([](const seenRequest&, const upstreamConn& c) {
    return c.send(
        "HTTP/1.1 200 OK\r\nConnection: X-Reply-Hop\r\nX-Reply-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
        "Proxy-Authenticate: Basic\r\nUpgrade: h2c\r\nX-Kept: yes\r\nContent-Length: 2\r\n\r\nok");
  });
  int port = freePort();
  relayProcess relay("http://127.0.0.1:" + std::to_string(up.port()) + "/base?k=v",
                     "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(relay.waitListening(port)) << relay.err();

  client cl(port);
  cl.send(request("POST", "/api/ingest?x=1",
                  "Connection: X-Custom, Keep-Alive\r\nX-Custom: drop\r\nKeep-Alive: 5\r\n"
                  "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\n"
                  "Te: gzip, trailers\r\nTrailer: X-T\r\nUpgrade: websocket\r\n"
                  "X-Forwarded-For: 10.1.1.1\r\nX-Forwarded-For: 10.2.2.2\r\n"
                  "Authorization: Bearer tok\r\nX-Signature: abc\r\nX-Key-Id: k1\r\n",
                  "body"));
  response r = cl.read();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.header("X-Kept"), "yes");
  for (const char* gone :
       {"Connection", "X-Reply-Hop", "Keep-Alive", "Proxy-Authenticate", "Upgrade"}) {
    EXPECT_EQ(r.count(gone), 0u) << gone;
  }

  ASSERT_TRUE(up.waitRequests(1, std::chrono::seconds(5)));
  seenRequest seen = up.requests()[0];
  EXPECT_EQ(seen.target, "/base/api/ingest?k=v&x=1");
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(up.port()));
  EXPECT_EQ(seen.count("Host"), 1u);
  EXPECT_EQ(seen.header("Te"), "trailers");
  EXPECT_EQ(seen.header("X-Forwarded-For"), "10.1.1.1, 10.2.2.2, 127.0.0.1");
  EXPECT_EQ(seen.count("X-Forwarded-For"), 1u);
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("X-Signature"), "abc");
  EXPECT_EQ(seen.header("X-Key-Id"), "k1");
  EXPECT_EQ(seen.body, "body");
  for (const char* gone :
       {"Connection", "X-Custom", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
        "Trailer", "Upgrade", "User-Agent", "Forwarded", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    EXPECT_EQ(seen.count(gone), 0u) << gone;
  }
}

TEST(RelayRouting, ReusesUpstreamConnections) {
  site s;
  ASSERT_TRUE(s.listening) << s.relay.err();
  for (int agent = 0; agent < 3; ++agent) {
    client cl(s.port);
    for (int i = 0; i < 3; ++i) {
      cl.send(request("POST", "/api/ingest", "", "x"));
      EXPECT_EQ(cl.read().status, 200);
    }
  }
  EXPECT_EQ(s.up.requests().size(), 9u);
  // Sequential requests need one upstream connection per I/O thread at most.
  EXPECT_LE(s.up.connections(), 2 * static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_LT(s.up.connections(), 9);
}

// The central server may close a kept connection right after answering on
// it; the next request then goes again on a fresh one and is seen once.
TEST(RelayRouting, KeptConnectionClosedByTheServerCostsNoRequest) {
  site s([](const seenRequest& r, const upstreamConn& c) {
    upstream::echo(r, c);
    return false;  // closes without saying so in the reply
  });
  ASSERT_TRUE(s.listening) << s.relay.err();
  client cl(s.port);
  for (int i = 0; i < 5; ++i) {
    std::string body = "n" + std::to_string(i);
    cl.send(request("POST", "/api/ingest", "", body));
    response r = cl.read();
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "ok /api/ingest") << i;
  }
  std::vector<seenRequest> seen = s.up.requests();
  ASSERT_EQ(seen.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i].body, "n" + std::to_string(i));
}

TEST(RelayRouting, HeadAndHttp10) {
  site s([](const seenRequest& r, const upstreamConn& c) {
    if (r.method == "HEAD") return c.send("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
    return upstream::echo(r, c);
  });
  ASSERT_TRUE(s.listening);
  client cl(s.port);
  cl.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n");
  response h = cl.read(true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), "1234");
  // The same connection still works: no body bytes were left behind.
  cl.send(request("GET", "/health"));
  response g = cl.read();
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "ok /health");

  client old(s.port);
  old.send("POST /api/ingest HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi");
  response r = old.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok /api/ingest");
  EXPECT_TRUE(old.closedWithin(std::chrono::seconds(5)));
}

// CONNECT is never redirected, so a path that is not canonical must not pass
// either: a central server that resolves ".." itself would otherwise serve
// what lies outside the agent endpoints. Nothing such reaches the upstream,
// and the relay goes on serving.
TEST(RelayRouting, ConnectWithPathNotCanonicalGoesNowhere) {
  site s;
  ASSERT_TRUE(s.listening) << s.relay.err();
  const char* hostile[] = {
      "/api/agent/../../admin/commands",
      "/api/agent/%2e%2e/%2e%2e/admin/commands",
      "/agent/..%2F..%2Fadmin/commands",
      "/api/agent/./enroll",
      "/api//ingest",
      "//api/ingest",
      "/api/agent/../agent/enroll",
      "http://central.test/api/agent/../../admin/commands",
  };
  for (const char* target : hostile) {
    client cl(s.port);
    ASSERT_TRUE(cl.send(request("CONNECT", target, "", "{\"a\":1}"))) << target;
    response r = cl.read();
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_EQ(r.count("Location"), 0u) << target;
  }
  EXPECT_EQ(s.up.requests().size(), 0u);
  EXPECT_EQ(s.up.bytesReceived(), 0u);

  // Other CONNECTs are routed as before: an authority form names no agent
  // endpoint, a canonical agent path goes through.
  client other(s.port);
  ASSERT_TRUE(other.send("CONNECT central.test:443 HTTP/1.1\r\nHost: central.test:443\r\n\r\n"));
  EXPECT_EQ(other.read().status, 404);
  EXPECT_EQ(s.up.requests().size(), 0u);
  client canonical(s.port);
  ASSERT_TRUE(canonical.send(request("CONNECT", "/api/agent/enroll", "", "{}")));
  canonical.read();
  ASSERT_TRUE(s.up.waitRequests(1, std::chrono::seconds(5)));
  EXPECT_EQ(s.up.requests()[0].target, "/api/agent/enroll");

  client after(s.port);
  ASSERT_TRUE(after.send(request("POST", "/api/ingest", "", "{}")));
  response r = after.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok /api/ingest");
  EXPECT_TRUE(s.relay.logLines().empty()) << s.relay.out();
}
