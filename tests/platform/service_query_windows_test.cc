// The service query against Wine's real service manager. The states of the
// product's own service (running, stopped, gone) are checked through the
// installed package in scripts/test-windows-msi.sh.

#include <gtest/gtest.h>

#include "agent/platform/service_query.h"

namespace de::platform {
namespace {

TEST(ServiceQuery, AServiceThatDoesNotExistIsNotInstalledNotAnError) {
  for (const char* name : {"diriver-edivu-no-such-service", "x"}) {
    serviceFacts facts;
    facts.pid = 99;
    facts.since = 99;
    error e = queryService(name, facts);
    EXPECT_TRUE(e.ok()) << name << ": " << e.message;
    EXPECT_EQ(facts.state, serviceRun::notInstalled) << name;
    EXPECT_EQ(facts.pid, 0u) << name;
    EXPECT_EQ(facts.since, 0) << name;
  }
}

}  // namespace
}  // namespace de::platform
