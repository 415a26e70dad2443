// Requests the relay must refuse rather than pass on (ambiguous framing that
// a server behind it could read differently), and the limit on slow headers.
#include <gtest/gtest.h>

#include "harness.h"

using namespace relaytest;

TEST(RelayFraming, RefusesSmugglingFormsAndMalformedRequests) {
  site s;
  ASSERT_TRUE(s.listening) << s.relay.err();
  const std::string start = "POST /api/ingest HTTP/1.1\r\nHost: x\r\n";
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
