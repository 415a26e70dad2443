// Bodies stream through the relay in both directions as they come, a reply
// that breaks off is not passed on as complete, and an agent that hangs up
// frees the exchange.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "harness.h"

using namespace relaytest;

namespace {

// A one-shot signal between the test and the stand-in server's thread.
struct gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void fire() { p.set_value(); }
  bool wait(std::chrono::seconds s) { return f.wait_for(s) == std::future_status::ready; }
};

}  // namespace

TEST(RelayStreaming, ReplyArrivesInPartsBeforeTheServerFinishes) {
  for (std::string kind : {"chunked", "event-stream", "close-delimited"}) {
    auto sawFirst = std::make_shared<gate>();
    upstream up([kind, sawFirst](const seenRequest&, const upstreamConn& c) {
      if (kind == "chunked") {
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        sawFirst->wait(std::chrono::seconds(10));
        c.send("6\r\nsecond\r\n0\r\n\r\n");
        return true;
      }
      if (kind == "event-stream") {
        c.send(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: "
            "11\r\n\r\nfirst");
        sawFirst->wait(std::chrono::seconds(10));
        c.send("second");
        return true;
      }
      c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nfirst");
      sawFirst->wait(std::chrono::seconds(10));
      c.send("second");
      return false;
    });
    int port = freePort();
    relayProcess relay("http://127.0.0.1:" + std::to_string(up.port()),
                       "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(relay.waitListening(port));
    client cl(port);
    cl.send(request("GET", "/api/agent/stream"));
    // The first part must show up while the server still holds the second.
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.find("first") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      got += cl.readSome(std::chrono::milliseconds(200));
    }
    EXPECT_NE(got.find("first"), std::string::npos) << kind << ": " << got;
    EXPECT_EQ(got.find("second"), std::string::npos) << kind;
    sawFirst->fire();
    std::string rest;
    while (rest.find("second") == std::string::npos) {
      std::string more = cl.readSome(std::chrono::seconds(5));
      if (more.empty()) break;
      rest += more;
    }
    EXPECT_NE(rest.find("second"), std::string::npos) << kind;
    EXPECT_NE(got.find("200 OK"), std::string::npos) << kind;
    if (kind == "close-delimited") {
      // An HTTP/1.1 agent gets it chunked, so its connection survives.
      EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
    }
  }
}

TEST(RelayStreaming, RequestBodyReachesTheServerBeforeTheAgentFinishes) {
  site s;
  ASSERT_TRUE(s.listening);
  client cl(s.port);
  cl.send("POST /api/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" +
          std::string(100000, 'a'));
  // The first half reaches the central server while the agent still holds
  // the second.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (s.up.bytesReceived() < 100000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(s.up.bytesReceived(), 100000u);
  EXPECT_TRUE(s.up.requests().empty());
  cl.send(std::string(100000, 'b'));
  response r = cl.read();
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(s.up.waitRequests(1, std::chrono::seconds(5)));
  EXPECT_EQ(s.up.requests()[0].body, std::string(100000, 'a') + std::string(100000, 'b'));
}

TEST(RelayStreaming, ReplyThatBreaksOffAbortsTheAgentConnection) {
  for (bool chunked : {false, true}) {
    site s([chunked](const seenRequest&, const upstreamConn& c) {
      if (chunked) {
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
      } else {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
      }
      return false;  // and hang up midway
    });
    ASSERT_TRUE(s.listening);
    client cl(s.port);
    cl.send(request("GET", "/api/agent/commands"));
    response r = cl.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.complete) << chunked;
    EXPECT_TRUE(cl.closedWithin(std::chrono::seconds(5)));
    EXPECT_TRUE(s.relay.logLines().empty()) << s.relay.out();
  }
}

TEST(RelayStreaming, ExpectContinue) {
  site s;
  ASSERT_TRUE(s.listening);
  client cl(s.port);
  cl.send(
      "POST /api/ingest HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  response interim = cl.read();
  EXPECT_EQ(interim.status, 100);
  cl.send("data");
  response r = cl.read();
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(s.up.waitRequests(1, std::chrono::seconds(5)));
  EXPECT_EQ(s.up.requests()[0].body, "data");
}

// A connection that fails under the agent (reset: its process ended, or it
// closed with replies unread) ends the wait. A clean end of its stream does
// not: that is how an agent half-closes, and it is answered (below).
TEST(RelayStreaming, AgentHangingUpEndsTheWaitWithOneLogLine) {
  auto release = std::make_shared<gate>();
  site s([release](const seenRequest& r, const upstreamConn& c) {
    release->wait(std::chrono::seconds(20));
    return upstream::echo(r, c);
  });
  ASSERT_TRUE(s.listening);
  {
    client cl(s.port);
    cl.resetOnClose();
    cl.send(request("POST", "/api/ingest", "", "x"));
    ASSERT_TRUE(s.up.waitRequests(1, std::chrono::seconds(5)));
  }  // the agent goes away while the central server is still thinking
  std::vector<std::string> lines;
  for (int i = 0; i < 50 && lines.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lines = s.relay.logLines();
  }
  ASSERT_EQ(lines.size(), 1u) << s.relay.out();
  EXPECT_NE(lines[0].find("[!] central indisponível (/api/ingest): "), std::string::npos);
  release->fire();
}

// An agent that sends its requests, pipelined or not, and then ends its
// side of the stream while it reads: each request that reached the central
// server is answered, in order, and the connection closes after the last.
TEST(RelayStreaming, HalfClosedAgentGetsEveryReply) {
  struct {
    const char* name;
    int requests;
    bool chunked;
  } cases[] = {
      {"one request", 1, false},
      {"three pipelined", 3, false},
      {"three pipelined, chunked", 3, true},
  };
  for (const auto& c : cases) {
    // The central server thinks a while, so the end of the stream is read
    // while a reply is awaited.
    site s([](const seenRequest& r, const upstreamConn& conn) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return upstream::echo(r, conn);
    });
    ASSERT_TRUE(s.listening) << c.name;
    std::string bytes;
    for (int i = 0; i < c.requests; ++i) {
      std::string target = "/api/ingest?n=" + std::to_string(i);
      if (c.chunked) {
        bytes += "POST " + target +
                 " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "4\r\nbody\r\n0\r\n\r\n";
      } else {
        bytes += request("POST", target, "", "body");
      }
    }
    client cl(s.port);
    ASSERT_TRUE(cl.send(bytes)) << c.name;
    cl.finishSending();
    int answered = 0;
    for (int i = 0; i < c.requests; ++i) {
      response r = cl.read();
      if (r.status == 0) break;
      ++answered;
      EXPECT_EQ(r.status, 200) << c.name << " #" << i;
      EXPECT_TRUE(r.complete) << c.name << " #" << i;
      EXPECT_EQ(r.body, "ok /api/ingest?n=" + std::to_string(i)) << c.name;
    }
    EXPECT_TRUE(cl.closedWithin(std::chrono::seconds(5))) << c.name;
    // Whatever reached the central server was answered, and here all did.
    EXPECT_EQ(s.up.requests().size(), size_t(answered)) << c.name;
    EXPECT_EQ(answered, c.requests) << c.name;
    EXPECT_TRUE(s.relay.logLines().empty()) << c.name << ": " << s.relay.out();
  }
}

// A body in tiny chunks costs what its bytes cost: the relay passes on in
// one write what one read from the agent brought, never a write per chunk.
// The central server's reads count the writes that reached it.
TEST(RelayStreaming, TinyChunksAreGatheredBeforeTheyGoUpstream) {
  struct {
    const char* name;
    size_t chunkSize;
    size_t chunks;
    std::string extension;  // after the size, as an agent may send it
  } cases[] = {
      {"100,000 one-byte chunks", 1, 100000, ""},
      {"50,000 one-byte chunks with an extension", 1, 50000, ";x=y"},
      {"16 KiB chunks", 16384, 30, ""},
  };
  for (const auto& c : cases) {
    site s;
    ASSERT_TRUE(s.listening) << c.name;
    std::string payload, wire;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", c.chunkSize);
    for (size_t i = 0; i < c.chunks; ++i) {
      std::string piece(c.chunkSize, char('a' + i % 26));
      payload += piece;
      wire += hex + c.extension + "\r\n" + piece + "\r\n";
    }
    wire += "0\r\n\r\n";
    const std::string head =
        "POST /api/ingest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    client cl(s.port);
    ASSERT_TRUE(cl.send(head)) << c.name;
    // In 60 KB writes, which cut the chunk framing anywhere.
    for (size_t at = 0; at < wire.size(); at += 60000) {
      ASSERT_TRUE(cl.send(wire.substr(at, 60000))) << c.name;
    }
    response r = cl.read(false, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 200) << c.name;
    ASSERT_TRUE(s.up.waitRequests(1, std::chrono::seconds(5))) << c.name;
    EXPECT_TRUE(s.up.requests()[0].body == payload) << c.name;
    // At most a write per filled block and per read from the agent; the
    // relay's reads take far more than 4 KiB of wire each on loopback, and
    // a full block with its framing may take the central server two reads.
    size_t bound = 2 * (payload.size() / 16384 + wire.size() / 4096) + 16;
    EXPECT_LE(s.up.reads(), bound)
        << c.name << ": " << c.chunks << " chunks, " << wire.size() << " bytes on the wire";
  }
}

// A request sent before the reply to the one ahead of it arrived is not
// taken for a hang-up, and reaches the server whole and in order.
TEST(RelayStreaming, PipelinedRequestWhileTheServerThinks) {
  site s([](const seenRequest& r, const upstreamConn& c) {
    if (r.body == "first") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return upstream::echo(r, c);
  });
  ASSERT_TRUE(s.listening);
  client cl(s.port);
  ASSERT_TRUE(cl.send(request("POST", "/api/ingest", "", "first")));
  ASSERT_TRUE(s.up.waitRequests(1, std::chrono::seconds(5)));
  ASSERT_TRUE(cl.send(request("POST", "/api/agent/commands", "", "second")));
  response a = cl.read();
  response b = cl.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok /api/ingest");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "ok /api/agent/commands");
  std::vector<seenRequest> seen = s.up.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, "second");
  EXPECT_TRUE(s.relay.logLines().empty()) << s.relay.out();
}

// Bodies far larger than the sockets' buffers, with a reader that lags
// behind: writes the sockets take only in part must lose and reorder nothing.
TEST(RelayStreaming, LargeBodiesArriveWholeBothWays) {
  auto pattern = [](size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + seed) % 251);
    return out;
  };
  const std::string up = pattern(6 << 20, 1), down = pattern(6 << 20, 2);
  site s([&](const seenRequest&, const upstreamConn& c) {
    return c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(down.size()) + "\r\n\r\n" +
                  down);
  });
  ASSERT_TRUE(s.listening);
  client cl(s.port);
  std::thread sender([&] { cl.send(request("POST", "/api/ingest", "", up)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  response r = cl.read(false, std::chrono::seconds(30));
  sender.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.body == down) << r.body.size();
  ASSERT_TRUE(s.up.waitRequests(1, std::chrono::seconds(10)));
  EXPECT_TRUE(s.up.requests()[0].body == up);
}
