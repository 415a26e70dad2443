// What an open connection keeps after a large upload: the server's resident
// memory with many idle keep-alive connections, each of which sent one
// large signed upload, against the same connections before their uploads.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "central/central_harness.h"
#include "central/enroll_helper.h"

namespace de::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

int64_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  ADD_FAILURE() << "no VmRSS for " << pid;
  return 0;
}

// A batch of about `bytes` of alert lines, as an agent sends it.
std::string largeUpload(const std::string& agentID, size_t bytes) {
  std::string line(6000, 'x');
  std::string body = R"({"agent_id":")" + agentID + R"(","host":"h","lines":[)";
  for (size_t n = 0; body.size() < bytes; ++n) body += (n ? ",\"" : "\"") + line + "\"";
  return body + R"(],"vendor":"rustinel","version":"3.1-go"})";
}

TEST(CentralMemory, IdleConnectionsGiveBackWhatALargeUploadTook) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in its quarantine: the server's resident "
                  "memory says nothing of what it gave back";
#endif
  constexpr int kConnections = 24;
  constexpr size_t kUpload = 6u << 20;
  runningCentral c({"--token", "nydo_demo", "--count-only"});
  issuedKey k = enrollAs(c, "win-memory");
  std::string body = largeUpload(k.agentID, kUpload);

  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  auto where = resolver.resolve("127.0.0.1", std::to_string(c.port()));
  std::vector<std::unique_ptr<beast::tcp_stream>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<beast::tcp_stream>(ioc));
    conns.back()->expires_after(std::chrono::seconds(60));
    conns.back()->connect(where);
    httpReply r = roundTrip(*conns.back(), makeRequest("GET", "127.0.0.1", "/health", "", {}));
    ASSERT_EQ(r.status, 200);
  }
  int64_t before = residentBytes(c.pid());

  for (auto& conn : conns) {
    signature s = signFor(k.key, "/api/ingest", body);
    httpReply r = roundTrip(*conn, makeRequest("POST", "127.0.0.1", "/api/ingest", body,
                                               {{"Content-Type", "application/json"},
                                                {"X-Nydo-Key", k.key.id},
                                                {"X-Nydo-Ts", s.ts},
                                                {"X-Nydo-Nonce", s.nonce},
                                                {"X-Nydo-Sig", s.sig}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  int64_t after = residentBytes(c.pid());
  // Every connection is still open and served.
  for (auto& conn : conns)
    ASSERT_EQ(roundTrip(*conn, makeRequest("GET", "127.0.0.1", "/health", "", {})).status, 200);

  int64_t grown = after - before;
  std::printf(
      "resident: %.1f MiB with %d idle connections, %.1f MiB after one %.1f MiB upload "
      "each (%.2f MiB a connection)\n",
      before / 1048576.0, kConnections, after / 1048576.0, body.size() / 1048576.0,
      grown / 1048576.0 / kConnections);
  // The parser's reused memory and the heap's reuse of one freed buffer stay;
  // a buffer kept per connection would be kConnections uploads.
  EXPECT_LT(grown, 4 * static_cast<int64_t>(body.size()))
      << "idle connections keep their upload buffers";
}

}  // namespace
}  // namespace de::testing
