// The relay when things go wrong: the central server down, an unusable
// central URL, a listen port already taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace relaytest;

TEST(RelayFailure, CentralDownAnswers502WithOneLogLinePerRequest) {
  int dead = freePort();  // nothing listens there
  int port = freePort();
  relayProcess relay("http://127.0.0.1:" + std::to_string(dead) + "/base",
                     "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(relay.waitListening(port)) << relay.err();

  client cl(port);
  for (const char* target : {"/api/ingest", "/api/agent/commands?x=1"}) {
    cl.send(request("POST", target, "Authorization: Bearer t\r\n", "{\"lines\":[]}"));
    response r = cl.read();
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "{\"error\":\"central indisponível\"}");
    EXPECT_EQ(r.body.size(), 33u);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), "33");
  }
  // A path the relay does not forward is still a silent 404.
  cl.send(request("GET", "/api/other"));
  EXPECT_EQ(cl.read().status, 404);

  auto lines = relay.logLines();
  ASSERT_EQ(lines.size(), 2u) << relay.out();
  const std::string port_ = std::to_string(dead);
  for (size_t i = 0; i < 2; ++i) {
    const char* path = i == 0 ? "/base/api/ingest" : "/base/api/agent/commands";
    // "YYYY-MM-DD HH:MM:SS " then the message.
    ASSERT_GT(lines[i].size(), 20u);
    EXPECT_EQ(lines[i][4], '-');
    EXPECT_EQ(lines[i][13], ':');
    std::string msg = lines[i].substr(20);
    EXPECT_EQ(msg.rfind(std::string("[!] central indisponível (") + path + "): ", 0), 0u) << msg;
    EXPECT_NE(msg.find("connection refused"), std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(" — o agente vai reenviar")) << msg;
  }

  // Banners first.
  std::string out = relay.out();
  EXPECT_EQ(out.find("[+] Nydo EDR Relay 3.1-go · escutando em 127.0.0.1:" + std::to_string(port) +
                     " · encaminhando para http://127.0.0.1:" + port_ + "/base\n"),
            20u)
      << out;
  size_t second = out.find('\n') + 1;
  EXPECT_EQ(out.substr(second + 20, out.find('\n', second) - second - 19),
            "    aponte os agentes deste site para  --server http://<ip-do-relay>127.0.0.1:" +
                std::to_string(port) + "\n");
}

// A request whose body breaks off or is malformed on the agent's side is
// the agent's failure: it gets its own line, never the central server's
// unavailability (which the service's status reads as the relay failing).
TEST(RelayFailure, AgentBodyFailuresAreNotTheCentrals) {
  struct {
    const char* name;
    std::string bytes;  // then the agent ends its stream
    const char* error;  // in the logged line
  } cases[] = {
      {"bad chunk size",
       "POST /api/ingest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "bad chunk"},
      {"bad chunk after good ones",
       "POST /api/ingest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n5\r\nworldXX\r\n",
       "bad chunk"},
      {"chunked body cut",
       "POST /api/ingest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "partial message"},
      {"length body cut",
       "POST /api/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten b",
       "partial message"},
      {"cut after a block went upstream",
       "POST /api/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
           std::string(50000, 'a'),
       "partial message"},
  };
  for (const auto& c : cases) {
    site s;
    ASSERT_TRUE(s.listening) << c.name;
    client cl(s.port);
    ASSERT_TRUE(cl.send(c.bytes)) << c.name;
    cl.finishSending();
    EXPECT_TRUE(cl.closedWithin(std::chrono::seconds(5))) << c.name;
    std::vector<std::string> lines;
    for (int i = 0; i < 50 && lines.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lines = s.relay.logLines();
    }
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << s.relay.out();
    ASSERT_GT(lines[0].size(), 20u);
    std::string msg = lines[0].substr(20);
    EXPECT_EQ(
        msg.rfind("[!] relay: pedido incompleto ou malformado de 127.0.0.1 (/api/ingest): read "
                  "request body: ",
                  0),
        0u)
        << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.error), std::string::npos) << c.name << ": " << msg;
    EXPECT_TRUE(msg.ends_with(" — falha do lado do agente")) << c.name << ": " << msg;
    EXPECT_TRUE(s.up.requests().empty()) << c.name;
  }
}

TEST(RelayFailure, UnusableCentralUrlExits2) {
  for (const char* server :
       {"127.0.0.1:8080", "central.local", "http://?x", "http:///api", "http://host:notaport"}) {
    int port = freePort();
    relayProcess relay(server, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(relay.waitExit(), 2) << server;
    EXPECT_EQ(relay.err(), std::string("servidor central inválido: ") + server + "\n");
    EXPECT_EQ(relay.out(), "") << server;
  }
}

TEST(RelayFailure, PortInUseExits1) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string listen = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  relayProcess relay("http://127.0.0.1:1", listen);
  EXPECT_EQ(relay.waitExit(), 1);
  std::string err = relay.err();
  EXPECT_EQ(err.rfind("relay parou: ", 0), 0u) << err;
  EXPECT_NE(err.find("address already in use"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  close(fd);

  relayProcess bad("http://127.0.0.1:1", "127.0.0.1");  // no port
  EXPECT_EQ(bad.waitExit(), 1);
  EXPECT_EQ(bad.err().rfind("relay parou: ", 0), 0u) << bad.err();

  // A port past 65535 is refused, not wrapped to 34463.
  relayProcess wraps("http://127.0.0.1:1", "127.0.0.1:99999");
  EXPECT_EQ(wraps.waitExit(), 1);
  EXPECT_EQ(wraps.err(), "relay parou: listen tcp 127.0.0.1:99999: address 99999: invalid port\n");
}

// "http://:PORT" has a host part (":PORT") and names this machine.
TEST(RelayFailure, CentralWithEmptyHostNameGoesToThisMachine) {
  upstream up;
  int port = freePort();
  relayProcess relay("http://:" + std::to_string(up.port()), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(relay.waitListening(port)) << relay.err();
  client cl(port);
  cl.send(request("POST", "/api/ingest", "", "{}"));
  response r = cl.read();
  EXPECT_EQ(r.status, 200) << relay.out();
  auto seen = up.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Host"), ":" + std::to_string(up.port()));
}

TEST(RelayFailure, EmptyListenMeansPort80) {
  {
    client probe(80);
    if (probe.ok()) GTEST_SKIP() << "port 80 is taken on this machine";
  }
  if (geteuid() != 0) GTEST_SKIP() << "port 80 needs privileges";
  upstream up;
  relayProcess relay("http://127.0.0.1:" + std::to_string(up.port()), "");
  ASSERT_TRUE(relay.waitListening(80)) << relay.err();
  client cl(80);
  cl.send(request("GET", "/health"));
  EXPECT_EQ(cl.read().body, "ok /health");
}

// The failure line shows outside text: the path is cut to a sensible length,
// and one peer provoking failures at will cannot flood the log. What it loses
// is counted, every line accounted for, and another peer's lines still come.
TEST(RelayFailure, FailureLinesAreCutAndLimitedPerPeer) {
  int dead = freePort();
  int port = freePort();
  relayProcess relay("http://127.0.0.1:" + std::to_string(dead),
                     "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(relay.waitListening(port)) << relay.err();

  const std::string longPath = "/api/agent/" + std::string(60000, 'a');
  const int flood = 60;
  client a(port);
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < flood; ++i) {
    ASSERT_TRUE(a.send(request("POST", longPath, "", "{}"))) << i;
    ASSERT_EQ(a.read().status, 502) << i;
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  client b(port, "127.0.0.2");
  ASSERT_TRUE(b.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.send(request("POST", "/api/ingest", "", "{}")));
    ASSERT_EQ(b.read().status, 502);
  }
  // After a pause the first peer has a line again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(a.send(request("POST", longPath, "", "{}")));
  ASSERT_EQ(a.read().status, 502);

  struct tally {
    int written = 0, omitted = 0;
  } fromA, fromB;
  auto count = [&] {
    fromA = fromB = {};
    for (const std::string& line : relay.logLines()) {
      ASSERT_GT(line.size(), 20u);
      EXPECT_EQ(line[4], '-') << line;  // each line its own, timestamped
      std::string msg = line.substr(20);
      if (msg.starts_with("[!] central indisponível (/api/agent/aaa")) {
        ++fromA.written;
        EXPECT_LT(msg.size(), 700u);
        EXPECT_NE(msg.find("aaa… (+59499 bytes)): "), std::string::npos) << msg;
      } else if (msg.starts_with("[!] central indisponível (/api/ingest): ")) {
        ++fromB.written;
      } else if (msg.starts_with("[!] relay: ") &&
                 msg.ends_with(" linhas de falha de 127.0.0.1 omitidas (limite por endereço)")) {
        fromA.omitted += std::stoi(msg.substr(11));
      } else {
        ADD_FAILURE() << "unexpected line: " << msg;
      }
    }
  };
  // The count of lines left out comes with the peer's next line, or with
  // the periodic report: wait for it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  do {
    count();
    if (fromA.written + fromA.omitted == flood + 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(fromA.written + fromA.omitted, flood + 1) << relay.out();
  // A burst of ten, what refills at two a second while the flood ran, and
  // the one after the pause.
  EXPECT_GE(fromA.written, 11);
  EXPECT_LE(fromA.written, 10 + static_cast<int>(2 * took) + 2) << took;
  EXPECT_EQ(fromB.written, 3);
}
