// Kept agent connections retired by the relay after a number of requests or
// a time, set through the environment: the last reply says
// "Connection: close", the connection closes after it, and no exchange is
// cut. The real agent goes on through such a relay without a failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "central/central_harness.h"
#include "harness.h"
#include "support/temp_dir.h"

using namespace relaytest;

namespace {

const std::string kRequests = "DIRIVER_EDIVU_RELAY_MAX_REQUESTS=";
const std::string kAge = "DIRIVER_EDIVU_RELAY_MAX_AGE=";

// Sends the requests one after another on one connection; returns the
// 1-based number of the first reply that said "Connection: close" (0 when
// none did), and checks each reply is whole and the connection's fate
// follows what the reply said.
int firstClosingReply(client& cl, const std::vector<std::string>& requests,
                      const std::vector<int>& statuses) {
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!cl.send(requests[i])) {
      ADD_FAILURE() << "request " << i + 1 << " could not be sent";
      return -1;
    }
    response r = cl.read();
    EXPECT_EQ(r.status, statuses[i]) << "request " << i + 1;
    EXPECT_TRUE(r.complete) << "request " << i + 1;
    if (r.header("Connection") == "close") {
      EXPECT_TRUE(cl.closedWithin(std::chrono::seconds(5))) << "after reply " << i + 1;
      EXPECT_EQ(cl.readSome(std::chrono::milliseconds(0)), "");
      return int(i + 1);
    }
    EXPECT_EQ(r.count("Connection"), 0u) << "request " << i + 1;
  }
  return 0;
}

TEST(RelayRetire, CloseOnTheLastRequestOfTheCount) {
  const std::string chunked =
      "POST /api/ingest HTTP/1.1\r\nHost: relay.test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  struct {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> requests;  // cycled through
    int status;                         // of every reply; 0: as the request's kind says
    int sent;
    int closesAt;  // 0: never
  } cases[] = {
      {"forwarded, 3", {kRequests + "3"}, {request("POST", "/api/ingest", "", "{}")}, 200, 5, 3},
      {"with a body in chunks", {kRequests + "2"}, {chunked}, 200, 4, 2},
      {"one request a connection",
       {kRequests + "1"},
       {request("POST", "/api/agent/commands", "", "x")},
       200,
       2,
       1},
      {"the relay's own 404", {kRequests + "4"}, {request("GET", "/nowhere")}, 404, 6, 4},
      {"the relay's own 301", {kRequests + "2"}, {request("GET", "/api//ingest")}, 301, 3, 2},
      {"mixed", {kRequests + "3"}, {request("GET", "/nope"), request("GET", "/health")}, 0, 4, 3},
      {"default 100", {}, {request("GET", "/health")}, 200, 120, 100},
      {"count off", {kRequests + "0", kAge + "0"}, {request("GET", "/health")}, 200, 250, 0},
  };
  for (const auto& c : cases) {
    site s(nullptr, "", c.env);
    ASSERT_TRUE(s.listening) << c.name << ": " << s.relay.err();
    std::vector<std::string> requests;
    std::vector<int> statuses;
    for (int i = 0; i < c.sent; ++i) {
      const std::string& r = c.requests[size_t(i) % c.requests.size()];
      requests.push_back(r);
      statuses.push_back(c.status != 0                          ? c.status
                         : r.find("/nope") != std::string::npos ? 404
                                                                : 200);
    }
    client cl(s.port);
    EXPECT_EQ(firstClosingReply(cl, requests, statuses), c.closesAt) << c.name;
    // Nothing past the last request reached the central server.
    int forwarded = 0;
    for (int i = 0; i < (c.closesAt ? c.closesAt : c.sent); ++i)
      forwarded += statuses[size_t(i)] == 200;
    EXPECT_EQ(int(s.up.requests().size()), forwarded) << c.name;
    EXPECT_TRUE(s.relay.logLines().empty()) << c.name << ": " << s.relay.out();
  }
}

// Requests sent together in one write: those up to the limit are answered
// whole, the last of them with "Connection: close"; the rest are neither
// answered nor forwarded, and the agent sends them again on a new
// connection.
TEST(RelayRetire, PipelinedRequestsPastTheLimitAreLeftUnread) {
  site s(nullptr, "", {kRequests + "3"});
  ASSERT_TRUE(s.listening) << s.relay.err();
  std::string bytes;
  for (int i = 0; i < 6; ++i) {
    bytes += request("POST", "/api/ingest?n=" + std::to_string(i), "",
                     std::string(size_t(1000 * (i + 1)), char('a' + i)));
  }
  client cl(s.port);
  ASSERT_TRUE(cl.send(bytes));
  for (int i = 0; i < 3; ++i) {
    response r = cl.read();
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_TRUE(r.complete) << i;
    EXPECT_EQ(r.body, "ok /api/ingest?n=" + std::to_string(i)) << i;
    EXPECT_EQ(r.header("Connection"), i == 2 ? "close" : "") << i;
  }
  EXPECT_TRUE(cl.closedWithin(std::chrono::seconds(5)));
  EXPECT_EQ(cl.readSome(std::chrono::milliseconds(0)), "");
  auto seen = s.up.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].target, "/api/ingest?n=" + std::to_string(i));
    EXPECT_EQ(seen[i].body, std::string(1000 * (i + 1), char('a' + i)));
  }
}

// The time limit closes a connection only through the reply to a request
// that came after it: an idle connection stays open, whatever its age.
TEST(RelayRetire, AgeLimitClosesThroughTheNextReply) {
  struct {
    const char* name;
    std::vector<std::string> env;
    const char* target;
    int status;
  } cases[] = {
      {"forwarded", {kAge + "0.3", kRequests + "0"}, "/api/ingest", 200},
      {"own 404", {kAge + "0.3", kRequests + "0"}, "/elsewhere", 404},
      {"with the count too", {kAge + "0.3"}, "/api/ingest", 200},
  };
  for (const auto& c : cases) {
    site s(nullptr, "", c.env);
    ASSERT_TRUE(s.listening) << c.name << ": " << s.relay.err();
    client cl(s.port);
    ASSERT_TRUE(cl.send(request("POST", c.target, "", "first")));
    response first = cl.read();
    EXPECT_EQ(first.status, c.status) << c.name;
    EXPECT_EQ(first.count("Connection"), 0u) << c.name;
    // Past its time (at most 0.3 s), idle: still open.
    EXPECT_FALSE(cl.closedWithin(std::chrono::milliseconds(600))) << c.name;
    ASSERT_TRUE(cl.send(request("POST", c.target, "", "second")));
    response second = cl.read();
    EXPECT_EQ(second.status, c.status) << c.name;
    EXPECT_TRUE(second.complete) << c.name;
    EXPECT_EQ(second.header("Connection"), "close") << c.name;
    EXPECT_TRUE(cl.closedWithin(std::chrono::seconds(5))) << c.name;
  }
}

// An invalid value is named in one log line, with its control bytes escaped,
// and the default holds: the 100th reply closes.
TEST(RelayRetire, InvalidValuesFallBackWithALogLine) {
  struct {
    const char* name;
    std::string entry;
    std::string logged;  // the value as the line shows it
  } cases[] = {
      {"count, words", kRequests + "many", "many"},
      {"count, negative", kRequests + "-1", "-1"},
      {"count, fraction", kRequests + "2.5", "2.5"},
      {"count, too large", kRequests + "99999999999", "99999999999"},
      {"count, a line feed inside", kRequests + "5\n[+] forged", "5\\x0a[+] forged"},
      {"age, unit", kAge + "2m", "2m"},
      {"age, negative", kAge + "-3", "-3"},
      {"age, exponent", kAge + "1e3", "1e3"},
      {"age, control byte", kAge + "1\x01", "1\\x01"},
      {"age, under a millisecond", kAge + "0.0001", "0.0001"},
  };
  for (const auto& c : cases) {
    site s(nullptr, "", {c.entry});
    ASSERT_TRUE(s.listening) << c.name << ": " << s.relay.err();
    auto lines = s.relay.logLines();
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << s.relay.out();
    std::string name = c.entry.substr(0, c.entry.find('='));
    std::string fallback = name == "DIRIVER_EDIVU_RELAY_MAX_AGE" ? "120 s" : "100";
    ASSERT_GT(lines[0].size(), 20u);
    EXPECT_EQ(lines[0].substr(20), "[!] relay: valor inválido em " + name + ": \"" + c.logged +
                                       "\" — usando o padrão " + fallback)
        << c.name;

    std::vector<std::string> requests(101, request("GET", "/health"));
    std::vector<int> statuses(101, 200);
    client cl(s.port);
    EXPECT_EQ(firstClosingReply(cl, requests, statuses), 100) << c.name;
  }
}

// Passes TCP connections through to a port and counts them: how many
// connections the agent opened.
class countingPassage {
 public:
  explicit countingPassage(int to) : to_(to) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~countingPassage() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pipes_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return count_.load(); }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int in = ::accept(fd_, nullptr, nullptr);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(to_));
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      ++count_;
      std::lock_guard<std::mutex> l(mu_);
      open_.push_back(in);
      open_.push_back(out);
      pipes_.emplace_back([in, out] { pipe(in, out); });
    }
  }
  // Copies both ways; an end of stream on one side is passed on as one.
  static void pipe(int a, int b) {
    bool openA = true, openB = true;
    char buf[16384];
    while (openA || openB) {
      pollfd p[2] = {{openA ? a : -1, POLLIN, 0}, {openB ? b : -1, POLLIN, 0}};
      if (::poll(p, 2, 1000) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = i == 0 ? a : b, to = i == 0 ? b : a;
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0) {
          ::shutdown(to, SHUT_WR);
          (i == 0 ? openA : openB) = false;
          continue;
        }
        if (::send(to, buf, size_t(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  int to_, fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> pipes_;
};

void appendLines(const std::string& path, int from, int to, std::set<std::string>& expected) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  for (int i = from; i < to; ++i) {
    std::string line = "{\"seq\":" + std::to_string(i) + ",\"rule\":{\"level\":5}}";
    out << line << '\n';
    expected.insert(line);
  }
}

// The agent itself, through a relay that retires its connection every two
// requests (about every cycle): every line arrives once, and no exchange
// fails.
TEST(RelayRetire, AgentGoesOnThroughRetiredConnections) {
  de::testing::runningCentral central({"--token", "nydo_retire_token"});
  int relayPort = freePort();
  relayProcess relay("http://127.0.0.1:" + std::to_string(central.port()),
                     "127.0.0.1:" + std::to_string(relayPort), false, {kRequests + "2"});
  ASSERT_TRUE(relay.waitListening(relayPort)) << relay.err();
  countingPassage passage(relayPort);

  de::testing::tempDir dir;
  std::filesystem::create_directories(dir / "alerts");
  std::string alerts = dir / "alerts/a.json";
  std::set<std::string> expected;
  appendLines(alerts, 0, 300, expected);
  std::string config = dir / "agent.json";
  de::testing::writeText(config,
                         "{\"server\":\"http://127.0.0.1:" + std::to_string(passage.port()) +
                             "\",\"interval\":0.1,\"state\":\"" + dir.path +
                             "/state\",\"sources\":[{\"vendor\":\"wazuh\",\"path\":\"" + dir.path +
                             "/alerts/*.json\",\"token\":\"nydo_retire_token\"}]}");
  std::string log = dir / "agent.log";
  pid_t agent = fork();
  if (agent == 0) {
    FILE* f = freopen(log.c_str(), "w", stdout);
    if (f) dup2(fileno(stdout), 2);
    execl(DE_BINARY, DE_BINARY, "--config", config.c_str(), (char*)nullptr);
    _exit(127);
  }
  auto delivered = [&](size_t n) {
    return de::testing::eventually([&] {
      auto rows = de::testing::query(central.db(), "SELECT count(*) FROM alerts");
      return !rows.empty() && std::stoul(rows[0][0]) >= n;
    });
  };
  bool first = delivered(300);
  // More lines in a few rounds, each over connections the relay retired.
  for (int round = 1; round <= 3; ++round) {
    appendLines(alerts, round * 300, round * 300 + 100, expected);
    EXPECT_TRUE(delivered(300 + size_t(round) * 100)) << round;
  }
  // Some idle cycles too: heartbeats and command polls.
  int before = passage.connections();
  EXPECT_TRUE(de::testing::eventually([&] { return passage.connections() >= before + 8; }));
  kill(agent, SIGKILL);
  waitpid(agent, nullptr, 0);
  ASSERT_TRUE(first) << de::testing::readText(log);

  auto rows = de::testing::query(central.db(), "SELECT line, count(*) FROM alerts GROUP BY line");
  std::set<std::string> got;
  for (auto& r : rows) {
    got.insert(r[0]);
    EXPECT_EQ(r[1], "1") << "stored twice: " << r[0];
  }
  EXPECT_EQ(got, expected);
  // Two requests a connection at most: every cycle after the first opened
  // one.
  EXPECT_GE(passage.connections(), 10);
  std::string text = de::testing::readText(log);
  EXPECT_EQ(text.find("[!]"), std::string::npos) << text;
  EXPECT_TRUE(relay.logLines().empty()) << relay.out();
}

}  // namespace
