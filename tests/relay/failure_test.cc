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
