#include "agent/protocol/contact_log.h"

#include <gtest/gtest.h>

#include "protocol/fake_central.h"

namespace de::protocol {
namespace {

using testing::fakeCentral;
using testing::testLink;

struct replyCase {
  const char* name;
  int status;
  std::string body;
  std::string error;  // "" for a success
};

TEST(ContactLog, EveryExchangeNotesItsOutcome) {
  const std::string longBody = "  " + std::string(150, 'a') + "é" + std::string(40, 'b');
  const replyCase cases[] = {
      {"ok", 200, "{}", ""},
      {"no content", 204, "", ""},
      {"server error", 500, " {\"error\":\"falha\"}\n", "HTTP 500: {\"error\":\"falha\"}"},
      {"refused without a body", 401, "", "HTTP 401"},
      {"only white space", 503, " \r\n\t ", "HTTP 503"},
      {"long body cut after trimming", 502, longBody,
       "HTTP 502: " + std::string(150, 'a') + "é" + std::string(8, 'b')},
      {"redirect", 302, "", "HTTP 302"},
  };
  for (const replyCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakeCentral srv;
    srv.on("/api/agent/commands", c.status, c.body);
    testLink t(srv.url());
    t.link.contact = std::make_shared<contactLog>();
    // A success before, so that a failure shows as one on top of it.
    t.link.contact->ok = 1;
    t.link.contact->any = true;

    exchangeReply r = doExchange(t.link, "/api/agent/commands", "{}", "tok", nullptr);
    ASSERT_TRUE(r.err.ok()) << r.err.message;
    const contactLog& log = *t.link.contact;
    EXPECT_EQ(log.failing, !c.error.empty());
    EXPECT_EQ(log.error, c.error);
    EXPECT_GT(c.error.empty() ? log.ok : log.failed, 1e9);
    EXPECT_EQ(c.error.empty() ? log.failed : log.ok, c.error.empty() ? 0 : 1);
  }
}

TEST(ContactLog, NoReplyNotesTheErrorThenRecoveryFlipsBack) {
  fakeCentral srv;
  srv.on("/api/ingest", 200, "{}");
  testLink down("http://127.0.0.1:1");
  down.link.contact = std::make_shared<contactLog>();
  exchangeReply r = doExchange(down.link, "/api/ingest", "{}", "tok", nullptr);
  ASSERT_FALSE(r.err.ok());
  EXPECT_TRUE(down.link.contact->failing);
  EXPECT_EQ(down.link.contact->error, r.err.message);
  EXPECT_NE(r.err.message.find("refused"), std::string::npos) << r.err.message;

  // The same log on a link that reaches the server.
  testLink up(srv.url());
  up.link.contact = down.link.contact;
  ASSERT_TRUE(doExchange(up.link, "/api/ingest", "{}", "tok", nullptr).err.ok());
  EXPECT_FALSE(up.link.contact->failing);
  EXPECT_GE(up.link.contact->ok, up.link.contact->failed);
  EXPECT_EQ(up.link.contact->error, r.err.message);  // the last failure stays named
}

}  // namespace
}  // namespace de::protocol
