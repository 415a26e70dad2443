// A request whose storage fails half way changes nothing: a trigger put into
// the running server's database makes one of its writes fail, the request is
// answered 500, and every table reads as before. Without the trigger the
// same request then goes through, so nothing was left half done either.
#include <gtest/gtest.h>

#include "central/central_harness.h"
#include "central/enroll_helper.h"

namespace de::testing {
namespace {

void exec(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(h);
}

// Makes every `event` on `table` fail until dropFault.
void injectFault(const runningCentral& c, const std::string& event, const std::string& table) {
  exec(c.db(), "CREATE TRIGGER injected BEFORE " + event + " ON " + table +
                   " BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
}
void dropFault(const runningCentral& c) {
  exec(c.db(), "DROP TRIGGER injected");
}

// Everything a request of these tests could change, as text.
std::string snapshot(const runningCentral& c) {
  std::string out;
  for (const char* sql : {
           "SELECT key_id, agent_id, expires, COALESCE(revoked, ''), enrollment FROM keys "
           "ORDER BY rowid",
           "SELECT enrollment, agent_id, host, enrolled, last_seen FROM enrollments ORDER BY 1",
           "SELECT agent_id, host, first_seen, last_seen FROM agents ORDER BY 1",
           "SELECT command_id, agent_id, enrollment FROM deliveries ORDER BY 1, 2",
       }) {
    for (auto& row : query(c.db(), sql)) {
      for (auto& col : row) out += col + "|";
      out += "\n";
    }
    out += "--\n";
  }
  return out;
}

TEST(CentralStoreFailure, EnrollmentStoresAllOrNothing) {
  struct {
    const char* name;
    const char* event;
    const char* table;
  } cases[] = {
      {"the key row", "INSERT", "keys"},
      {"the enrollment row", "INSERT", "enrollments"},
      {"the agent row", "INSERT", "agents"},
  };
  runningCentral c({"--token", "nydo_demo"});
  enrollAs(c, "win-first");
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string before = snapshot(c);
    injectFault(c, tc.event, tc.table);
    httpReply r =
        c.bearer("/api/agent/enroll", enrollBody(std::string("win-") + tc.table), "nydo_demo");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
    EXPECT_EQ(snapshot(c), before) << "a failed enrollment left rows behind";
    dropFault(c);
    issuedKey k = enrollAs(c, std::string("win-") + tc.table);
    EXPECT_EQ(query(c.db(), "SELECT count(*) FROM keys WHERE agent_id = '" + k.agentID + "'")[0][0],
              "1");
  }
}

TEST(CentralStoreFailure, RotationStoresAllOrNothing) {
  struct {
    const char* name;
    const char* event;
  } cases[] = {
      {"the new key", "INSERT"},
      {"revoking the old key", "UPDATE"},
  };
  runningCentral c({"--token", "nydo_demo"});
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    issuedKey k = enrollAs(c, std::string("win-rotate-") + tc.event);
    std::string before = snapshot(c);
    injectFault(c, tc.event, "keys");
    httpReply r = c.postSigned(k.key, "/api/agent/rotate", "{}");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(snapshot(c), before);
    dropFault(c);
    // The old key is still the agent's, whole: it signs and rotates.
    r = c.postSigned(k.key, "/api/agent/rotate", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(readKey(r.body).key.id.empty());
  }
}

TEST(CentralStoreFailure, FailedPollHandsTheCommandsOutLater) {
  struct {
    const char* name;
    const char* event;
    const char* table;
  } cases[] = {
      {"recording the delivery", "INSERT", "deliveries"},
      {"touching the agent row", "UPDATE", "agents"},
      {"touching the enrollment row", "UPDATE", "enrollments"},
  };
  runningCentral c(
      {"--token", "nydo_demo", "--console", "127.0.0.1:0", "--console-token", kTestAdminToken});
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string agent = std::string("win-poll-") + tc.table;
    issuedKey k = enrollAs(c, agent);
    httpReply q = c.admin(R"([{"agent_id":")" + agent +
                          R"(","action":"isolate_host"},)"
                          R"({"agent_id":")" +
                          agent + R"(","action":"unisolate_host"}])");
    ASSERT_EQ(q.status, 200) << q.body;
    std::string body = R"({"agent_id":")" + agent + "\"}";
    std::string before = snapshot(c);
    injectFault(c, tc.event, tc.table);
    httpReply r = c.postSigned(k.key, "/api/agent/commands", body);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(snapshot(c), before) << "the commands were recorded as delivered";
    dropFault(c);
    r = c.postSigned(k.key, "/api/agent/commands", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"isolate_host\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"unisolate_host\""), std::string::npos) << r.body;
    EXPECT_EQ(
        query(c.db(), "SELECT count(*) FROM deliveries WHERE agent_id = '" + agent + "'")[0][0],
        "2");
  }
}

}  // namespace
}  // namespace de::testing
