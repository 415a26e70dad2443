// Requests the relay must refuse rather than pass on (ambiguous framing that
// a server behind it could read differently), and the limit on slow headers.
#include <cstdio>

#include <gtest/gtest.h>

#include "harness.h"

using namespace relaytest;

TEST(RelayFraming, RefusesSmugglingFormsAndMalformedRequests) {
  site s;
  ASSERT_TRUE(s.listening) << s.relay.err();
  const std::string start = "POST /api/ingest HTTP/1.1\r\nHost: x\r\n";
  const std::string smuggled =
      "POST /api/ingest?smuggled=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"length and chunked",
       start + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and length",
       start + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"other coding and length",
       start + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"same length twice", start + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"conflicting lengths", start + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"length list", start + "Content-Length: 5, 5\r\n\r\nhello", 400},
      {"negative length", start + "Content-Length: -1\r\n\r\n", 400},
      {"coding not chunked last", start + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice",
       start + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked in 1.0", "POST /api/ingest HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"folded header", start + "X-A: 1\r\n b\r\nContent-Length: 0\r\n\r\n", 400},
      {"folded length", start + "Content-Length:\r\n 5\r\n\r\nhello", 400},
      {"no host", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", "GET /api/agent/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"space in name", start + "Bad Name: 1\r\n\r\n", 400},
      {"bare line feeds", "GET /health HTTP/1.1\nHost: x\n\n", 400},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 hello\r\n\r\n", 400},
      {"http/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"relative target", "GET health HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"huge header", start + "X-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      // Connection naming a header the relay sets or relies on: dropped as
      // hop-by-hop, a body would lose its framing and become the next
      // request upstream.
      {"connection names length",
       start + "Connection: keep-alive, Content-Length\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       400},
      {"connection names length, any case and spacing",
       start + "Connection: ,\t content-LENGTH ,\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       400},
      {"second connection names length",
       start + "Connection: keep-alive\r\nConnection: Content-Length\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       400},
      {"connection names coding",
       start + "Connection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       400},
      {"connection names host", start + "Connection: Host\r\nContent-Length: 0\r\n\r\n", 400},
      {"connection names forwarded-for",
       start +
           "Connection: X-Forwarded-For\r\nX-Forwarded-For: 10.0.0.1\r\nContent-Length: 0\r\n\r\n",
       400},
      {"connection names expect",
       start + "Connection: close, Expect\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
       400},
      {"1.0 connection names length",
       "POST /api/ingest HTTP/1.0\r\nConnection: keep-alive, Content-Length\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       400},
  };
  for (auto& c : cases) {
    client cl(s.port);
    ASSERT_TRUE(cl.send(c.bytes)) << c.name;
    response r = cl.read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(cl.closedWithin(std::chrono::seconds(5))) << c.name;
  }
  EXPECT_TRUE(s.up.requests().empty());

  // The relay is still serving, and a well-formed chunked request passes
  // (re-framed for the central server).
  client cl(s.port);
  cl.send(start + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  response r = cl.read();
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(s.up.waitRequests(1, std::chrono::seconds(5)));
  EXPECT_EQ(s.up.requests()[0].body, "abcde");
  EXPECT_EQ(s.up.requests()[0].header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(s.up.requests()[0].count("Content-Length"), 0u);
}

TEST(RelayFraming, SlowHeadersAreCutOffWithoutHoldingOthersUp) {
  site s;
  ASSERT_TRUE(s.listening) << s.relay.err();
  auto started = std::chrono::steady_clock::now();
  client slow(s.port);
  slow.send("POST /api/ingest HTTP/1.1\r\nHost: x\r\n");

  // Meanwhile others are served at once.
  client other(s.port);
  other.send(request("GET", "/health"));
  EXPECT_EQ(other.read(false, std::chrono::seconds(2)).status, 200);

  // A drip of header bytes does not extend the limit.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    slow.send("X-Drip: 1\r\n");
  }
  EXPECT_TRUE(slow.closedWithin(std::chrono::seconds(10)));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LE(took, std::chrono::seconds(18));
  EXPECT_TRUE(s.up.requests().size() == 1u);
}

TEST(RelayFraming, IdleKeepAliveIsNotTimed) {
  site s;
  ASSERT_TRUE(s.listening);
  client cl(s.port);
  cl.send(request("GET", "/health"));
  EXPECT_EQ(cl.read().status, 200);
  // Silence between requests is not a slow header.
  EXPECT_FALSE(cl.closedWithin(std::chrono::seconds(16)));
  cl.send(request("GET", "/health"));
  EXPECT_EQ(cl.read().status, 200);
}

// Whatever Connection names otherwise goes as hop-by-hop, and the framing the
// central server reads is the relay's own, from what its parser read: a body
// that holds a request stays a body.
TEST(RelayFraming, HeadersThatConnectionNamesGoAndTheFramingStays) {
  site s;
  ASSERT_TRUE(s.listening) << s.relay.err();
  const std::string body =
      "POST /api/ingest?smuggled=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  char size[16];
  snprintf(size, sizeof size, "%zx", body.size());
  const std::string chunked =
      "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  struct {
    const char* name;
    std::string headers;  // the framing and the body after them
    const char* gone;     // a header the central server must not see
    bool chunked;
  } cases[] = {
      {"custom", "Connection: keep-alive, X-Custom\r\nX-Custom: 1\r\n" + length + "\r\n" + body,
       "X-Custom", false},
      {"upgrade", "Connection: Upgrade\r\nUpgrade: websocket\r\n" + length + "\r\n" + body,
       "Upgrade", false},
      {"keep-alive", "Connection: Keep-Alive\r\nKeep-Alive: timeout=5\r\n" + length + "\r\n" + body,
       "Keep-Alive", false},
      {"proxy",
       "Connection: Proxy-Authorization\r\nProxy-Authorization: Basic eA==\r\n" + length + "\r\n" +
           body,
       "Proxy-Authorization", false},
      {"te", "Connection: te\r\nTe: trailers\r\n" + length + "\r\n" + body, "Connection", false},
      {"trailer, chunked", "Connection: Trailer\r\nTrailer: X-T\r\n" + chunked, "Trailer", true},
      {"custom, chunked", "Connection: X-Custom\r\nX-Custom: 1\r\n" + chunked, "X-Custom", true},
      {"leading zeros",
       "Connection: X-Custom\r\nContent-Length: 000" + std::to_string(body.size()) + "\r\n\r\n" +
           body,
       "X-Custom", false},
  };
  size_t forwarded = 0;
  for (auto& c : cases) {
    client cl(s.port);
    ASSERT_TRUE(cl.send("POST /api/ingest?case=" + std::to_string(forwarded) +
                        " HTTP/1.1\r\nHost: x\r\n" + c.headers))
        << c.name;
    response r = cl.read();
    EXPECT_EQ(r.status, 200) << c.name;
    ++forwarded;
    ASSERT_TRUE(s.up.waitRequests(forwarded, std::chrono::seconds(5))) << c.name;
    seenRequest seen = s.up.requests().back();
    EXPECT_EQ(seen.target, "/api/ingest?case=" + std::to_string(forwarded - 1)) << c.name;
    EXPECT_EQ(seen.body, body) << c.name;
    EXPECT_EQ(seen.count(c.gone), 0u) << c.name;
    if (c.chunked) {
      EXPECT_EQ(seen.header("Transfer-Encoding"), "chunked") << c.name;
      EXPECT_EQ(seen.count("Content-Length"), 0u) << c.name;
    } else {
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(body.size())) << c.name;
      EXPECT_EQ(seen.count("Transfer-Encoding"), 0u) << c.name;
    }
  }
  // The relay sends Te itself when the agent asked for trailers.
  EXPECT_EQ(s.up.requests()[4].header("Te"), "trailers");
  // No body came out as a request of its own.
  EXPECT_TRUE(s.up.waitRequests(forwarded + 1, std::chrono::milliseconds(300)) == false);
  for (auto& q : s.up.requests()) EXPECT_EQ(q.target.find("smuggled"), std::string::npos);
}

// The same on the reply side: a reply whose Connection names its framing
// reaches the agent with a framing of the relay's own, and the agent's
// connection stays in step. A switch of protocol answers nothing the relay
// sent (it never passes Upgrade on) and is not relayed.
TEST(RelayFraming, RepliesKeepTheirFramingWhateverConnectionNames) {
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nConnection: keep-alive, Transfer-Encoding\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: X-Forwarded-For, Content-Type\r\nX-Forwarded-For: 1\r\n"
      "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
  };
  site s([&](const seenRequest& q, const upstreamConn& c) {
    size_t at = q.target.find("reply=");
    if (at == std::string::npos) return upstream::echo(q, c);
    return c.send(replies[std::stoi(q.target.substr(at + 6))]);
  });
  ASSERT_TRUE(s.listening) << s.relay.err();
  for (size_t i = 0; i < std::size(replies); ++i) {
    client cl(s.port);
    ASSERT_TRUE(cl.send(request("GET", "/health?reply=" + std::to_string(i))));
    response r = cl.read();
    if (i == 3) {
      EXPECT_EQ(r.status, 502) << i;
    } else {
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.body, "hello") << i;
      EXPECT_TRUE(r.complete) << i;
      EXPECT_EQ(r.count("X-Forwarded-For"), 0u) << i;
    }
    EXPECT_EQ(r.count("Upgrade"), 0u) << i;
    // The next request on the same connection is read as the next one.
    ASSERT_TRUE(cl.send(request("GET", "/health"))) << i;
    response next = cl.read();
    EXPECT_EQ(next.status, 200) << i;
    EXPECT_EQ(next.body, "ok /health") << i;
  }
  auto lines = s.relay.logLines();
  ASSERT_EQ(lines.size(), 1u) << s.relay.out();
  EXPECT_NE(lines[0].find("(/health): unexpected protocol switch"), std::string::npos) << lines[0];
}
