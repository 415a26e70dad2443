// The answer to a HEAD request is its head alone, on every route and every
// refusal, on the agents' listener and on the console's: a keep-alive client
// that sends another request on the same connection then reads that
// request's answer cleanly, and one the server closes gets nothing after the
// head.
#include <gtest/gtest.h>

#include "central/central_harness.h"
#include "central/raw_conn.h"

namespace de::testing {
namespace {

using namespace std::chrono_literals;

// One answer's head as it arrives, and whatever follows it within a moment.
std::string answerAndAfter(rawConn& conn) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until)
    got += conn.readFor(20ms);
  return got + conn.readFor(150ms);
}

int consolePortOf(const runningCentral& c) {
  std::string ready = readText(c.path("ready"));
  size_t nl = ready.find('\n');
  return nl == std::string::npos || nl + 1 >= ready.size() ? 0 : std::stoi(ready.substr(nl + 1));
}

TEST(CentralHead, TheAnswerIsTheHeadAlone) {
  runningCentral c(
      {"--token", "nydo_demo", "--console", "127.0.0.1:0", "--console-token", kTestAdminToken});
  const std::string bearer = "Authorization: Bearer " + kTestAdminToken + "\r\n";
  struct {
    const char* name;
    bool console;         // on the console's listener
    std::string request;  // a HEAD request, whole
    int status;
    bool kept;  // the connection stays open for the next request
  } cases[] = {
      {"health", false, "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
      {"unknown path", false, "HEAD /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404, true},
      {"agent endpoint", false, "HEAD /api/ingest HTTP/1.1\r\nHost: x\r\n\r\n", 405, true},
      {"enrollment", false, "HEAD /api/agent/enroll HTTP/1.1\r\nHost: x\r\n\r\n", 405, true},
      {"admin door", false, "HEAD /admin/commands HTTP/1.1\r\nHost: x\r\n\r\n", 405, true},
      {"body beyond the limit", false,
       "HEAD /health HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n", 413, false},
      {"head beyond the limit", false,
       "HEAD /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n", 431,
       false},
      {"console page", true, "HEAD /agents HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n", 200, true},
      {"console, wrong token", true,
       "HEAD /agents HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n\r\n", 401, true},
      {"console, unknown page", true, "HEAD /nowhere HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n",
       404, true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int port = tc.console ? consolePortOf(c) : c.port();
    rawConn conn(port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(tc.request));
    std::string first = answerAndAfter(conn);
    EXPECT_EQ(first.rfind("HTTP/1.1 " + std::to_string(tc.status) + " ", 0), 0u) << first;
    size_t end = first.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << first;
    EXPECT_EQ(first.substr(end + 4), "") << "bytes after the head";
    if (!tc.kept) {
      EXPECT_TRUE(conn.closedWithin(3s));
      continue;
    }
    std::string next = tc.console ? "GET /agents HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n"
                                  : "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(conn.send(next));
    std::string second = answerAndAfter(conn);
    EXPECT_EQ(second.rfind("HTTP/1.1 200 ", 0), 0u) << second.substr(0, 200);
  }
}

}  // namespace
}  // namespace de::testing
