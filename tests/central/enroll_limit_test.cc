// How fast nydo-central takes enrollments: per installation token and per
// peer address, refusals are 429 with Retry-After before any of the body is
// read, and they store nothing. Peers are told apart by binding the test's
// end of each connection to its own loopback address.
#include <gtest/gtest.h>

#include <filesystem>

#include "central/central_harness.h"
#include "central/enroll_helper.h"

namespace de::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

struct enrollReply {
  int status = 0;
  std::string retryAfter;
  std::string body;
};

// One enrollment from the loopback address `from` (127.0.0.x).
enrollReply enrollFrom(const runningCentral& c, const std::string& from, const std::string& token,
                       const std::string& agentID) {
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(20));
  stream.socket().open(tcp::v4());
  stream.socket().bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(c.port())));
  httpRequest req = makeRequest("POST", "127.0.0.1", "/api/agent/enroll", enrollBody(agentID),
                                {{"Authorization", "Bearer " + token}});
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return {int(res.result_int()), std::string(res[http::field::retry_after]), res.body()};
}

int64_t keyCount(const runningCentral& c) {
  return std::stoll(query(c.db(), "SELECT count(*) FROM keys")[0][0]);
}

TEST(CentralEnrollLimit, RefusesBeyondTheTokenAndPeerBuckets) {
  struct step {
    const char* from;
    const char* token;
    int status;
  };
  struct {
    const char* name;
    std::vector<std::string> limits;
    std::vector<step> steps;
  } cases[] = {
      {"per token, from many peers",
       {"--enroll-limit", "3/0", "--enroll-peer-limit", "0"},
       {{"127.0.0.2", "nydo_demo", 200},
        {"127.0.0.3", "nydo_demo", 200},
        {"127.0.0.4", "nydo_demo", 200},
        {"127.0.0.5", "nydo_demo", 429},
        {"127.0.0.2", "nydo_demo", 429},
        // Another token of the fleet has a bucket of its own.
        {"127.0.0.6", "other_token", 200}}},
      {"per peer, with any token",
       {"--enroll-limit", "0", "--enroll-peer-limit", "2/0"},
       {{"127.0.0.2", "nydo_demo", 200},
        {"127.0.0.2", "other_token", 200},
        {"127.0.0.2", "nydo_demo", 429},
        {"127.0.0.2", "other_token", 429},
        {"127.0.0.3", "nydo_demo", 200}}},
      {"a refusal by one bucket costs the other nothing",
       {"--enroll-limit", "2/0", "--enroll-peer-limit", "1/0"},
       {{"127.0.0.2", "nydo_demo", 200},
        {"127.0.0.2", "nydo_demo", 429},  // the peer's bucket
        {"127.0.0.3", "nydo_demo", 200},  // the token still had one
        {"127.0.0.4", "nydo_demo", 429}}},
      {"an unknown token is 401 and takes nothing",
       {"--enroll-limit", "1/0", "--enroll-peer-limit", "1/0"},
       {{"127.0.0.2", "wrong_token", 401},
        {"127.0.0.2", "wrong_token", 401},
        {"127.0.0.2", "nydo_demo", 200}}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = {"--token", "nydo_demo", "--token", "other_token"};
    args.insert(args.end(), tc.limits.begin(), tc.limits.end());
    runningCentral c(args);
    int n = 0;
    for (const step& s : tc.steps) {
      SCOPED_TRACE(std::string(s.from) + " " + s.token + " #" + std::to_string(n));
      int64_t keys = keyCount(c);
      enrollReply r = enrollFrom(c, s.from, s.token, "win-" + std::to_string(n++));
      EXPECT_EQ(r.status, s.status) << r.body;
      if (s.status == 429) {
        // Nothing refills at 0 an hour: the wait is the longest said.
        EXPECT_EQ(r.retryAfter, "3600");
        EXPECT_EQ(keyCount(c), keys);
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
        EXPECT_NE(readText(c.log()).find("POST /api/agent/enroll 429 enrollment limit"),
                  std::string::npos);
      } else {
        EXPECT_EQ(r.retryAfter, "");
      }
    }
  }
}

TEST(CentralEnrollLimit, RefusalComesBeforeTheBodyAndTheBucketRefills) {
  // 7,200 an hour: one more every half second.
  runningCentral c({"--token", "nydo_demo", "--enroll-peer-limit", "1/7200"});
  ASSERT_EQ(enrollFrom(c, "127.0.0.2", "nydo_demo", "win-1").status, 200);

  // A refused enrollment that announces a body it never sends is answered
  // at once: the body is not waited for.
  {
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(5));
    stream.socket().open(tcp::v4());
    stream.socket().bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(c.port())));
    std::string head =
        "POST /api/agent/enroll HTTP/1.1\r\nHost: x\r\n"
        "Authorization: Bearer nydo_demo\r\nContent-Length: 1000000\r\n\r\n";
    boost::asio::write(stream, boost::asio::buffer(head));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    EXPECT_EQ(res.result_int(), 429u);
    EXPECT_EQ(res[http::field::retry_after], "1");
  }
  EXPECT_EQ(keyCount(c), 1);

  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(enrollFrom(c, "127.0.0.2", "nydo_demo", "win-2").status, 200);
  EXPECT_EQ(enrollFrom(c, "127.0.0.2", "nydo_demo", "win-3").status, 429);
}

TEST(CentralEnrollLimit, DefaultsTakeASiteEnrollingAtOnce) {
  // The default lets a site's first wave of 1,000 machines through one relay
  // enroll at once; the next are refused until the bucket refills.
  runningCentral c({"--token", "nydo_demo"});
  auto start = std::chrono::steady_clock::now();
  int taken = 0;
  for (; taken < 1100; ++taken) {
    enrollReply r = enrollFrom(c, "127.0.0.2", "nydo_demo", "win-" + std::to_string(taken));
    if (r.status == 429) break;
    ASSERT_EQ(r.status, 200) << r.body;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(taken, 1000);
  // The refill is 12,000 an hour: 3.4 a second.
  EXPECT_LE(taken, 1000 + static_cast<int>(seconds * 3.4) + 1) << "in " << seconds << " s";
  // Another address is not held up by the first one's wave.
  EXPECT_EQ(enrollFrom(c, "127.0.0.3", "nydo_demo", "win-other").status, 200);
}

TEST(CentralEnrollLimit, AgentRefusedEnrollsAtALaterCycle) {
  // 3,600 an hour: one more a second, long after the agent's one cycle.
  runningCentral c({"--token", "nydo_demo", "--enroll-limit", "1/3600"});
  ASSERT_EQ(enrollFrom(c, "127.0.0.2", "nydo_demo", "win-first").status, 200);

  tempDir agentDir;
  std::filesystem::create_directories(agentDir / "sensor");
  std::filesystem::create_directories(agentDir / "state");
  writeText(agentDir / "sensor/events.log", "{\"rule\":\"one\"}\n");
  std::string config = agentDir / "config.json";
  writeText(config, "{\"server\":\"http://127.0.0.1:" + std::to_string(c.port()) +
                        "\",\"state\":\"" + (agentDir / "state") +
                        "\",\"sources\":[{\"vendor\":\"rustinel\",\"path\":\"" +
                        (agentDir / "sensor") +
                        "/*.log\",\"token\":\"nydo_demo\",\"start\":" + "\"begin\"}]}");
  auto runOnce = [&](const std::string& log) {
    std::vector<std::string> args = {DE_BINARY, "--config", config, "--once"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      FILE* f = freopen(log.c_str(), "w", stdout);
      if (f) dup2(fileno(stdout), 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << readText(log);
  };

  // The bucket is empty: the agent is refused, says so, keeps its line and
  // stores no key.
  runOnce(agentDir / "first.log");
  std::string first = readText(agentDir / "first.log");
  EXPECT_NE(first.find("registro recusado (429)"), std::string::npos) << first;
  EXPECT_EQ(readText(agentDir / "state/keys.json").find("key_id"), std::string::npos);
  EXPECT_EQ(query(c.db(), "SELECT count(*) FROM alerts")[0][0], "0");

  // A second refills one: the next cycle enrolls and delivers the line.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  runOnce(agentDir / "second.log");
  std::string second = readText(agentDir / "second.log");
  EXPECT_NE(second.find("[+] máquina registrada"), std::string::npos) << second;
  EXPECT_EQ(query(c.db(), "SELECT count(*) FROM alerts")[0][0], "1");
}

TEST(CentralEnrollLimit, OptionsAreChecked) {
  struct {
    const char* value;
    int status;
  } cases[] = {
      {"5", 2}, {"5/", 2}, {"/5", 2}, {"0/5", 2}, {"-1/5", 2}, {"5/-1", 2}, {"5/x", 2},
  };
  for (const char* option : {"--enroll-limit", "--enroll-peer-limit"}) {
    for (auto& tc : cases) {
      SCOPED_TRACE(std::string(option) + " " + tc.value);
      tempDir dir;
      std::vector<std::string> args = {DE_CENTRAL,   "--listen", "127.0.0.1:0", "--db",
                                       dir / "c.db", option,     tc.value};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::string log = dir / "log";
      pid_t pid = fork();
      if (pid == 0) {
        FILE* f = freopen(log.c_str(), "w", stderr);
        (void)f;
        execv(argv[0], argv.data());
        _exit(127);
      }
      int ws = 0;
      waitpid(pid, &ws, 0);
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == tc.status) << readText(log);
      EXPECT_NE(readText(log).find(std::string(option) + " needs N/H"), std::string::npos)
          << readText(log);
    }
  }
}

}  // namespace
}  // namespace de::testing
