// The reading rules for command parameters, as one table of params objects
// the server might send.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "action_fixture.h"
#include "agent/actions/params.h"

namespace de::actions {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Params, ReadingRules) {
  struct {
    const char* params;
    const char* name;
    std::string text;  // textParam
    int64_t number;    // intParam
  } cases[] = {
      // Numbers: truncated toward zero.
      {R"({"pid":4321})", "pid", "", 4321},
      {R"({"pid":12.9})", "pid", "", 12},
      {R"({"pid":-12.9})", "pid", "", -12},
      {R"({"pid":-0.5})", "pid", "", 0},
      {R"({"pid":4.99})", "pid", "", 4},
      {R"({"pid":1e3})", "pid", "", 1000},
      {R"({"pid":0})", "pid", "", 0},
      {R"({"pid":-5})", "pid", "", -5},
      // Numbers are doubles: beyond the int64 range reads as its minimum,
      // and 2^63-1 written out is already 2^63 as a double.
      {R"({"pid":1e19})", "pid", "", kMin},
      {R"({"pid":-1e19})", "pid", "", kMin},
      {R"({"pid":1e300})", "pid", "", kMin},
      {R"({"pid":9223372036854775807})", "pid", "", kMin},
      {R"({"pid":-9223372036854775808})", "pid", "", kMin},
      {R"({"pid":99999999999999999999})", "pid", "", kMin},
      {R"({"pid":9007199254740993})", "pid", "", 9007199254740992},
      {R"({"pid":9223372036854774784})", "pid", "", 9223372036854774784},
      // Strings: optional sign and digits, nothing else.
      {R"({"pid":"4321"})", "pid", "4321", 4321},
      {R"({"pid":"+30"})", "pid", "+30", 30},
      {R"({"pid":"-30"})", "pid", "-30", -30},
      {R"({"pid":"007"})", "pid", "007", 7},
      {R"({"pid":" 30"})", "pid", " 30", 0},
      {R"({"pid":"30 "})", "pid", "30 ", 0},
      {R"({"pid":"abc"})", "pid", "abc", 0},
      {R"({"pid":""})", "pid", "", 0},
      {R"({"pid":"+"})", "pid", "+", 0},
      {R"({"pid":"-"})", "pid", "-", 0},
      {R"({"pid":"+-3"})", "pid", "+-3", 0},
      {R"({"pid":"3.0"})", "pid", "3.0", 0},
      {R"({"pid":"1e3"})", "pid", "1e3", 0},
      {R"({"pid":"1_000"})", "pid", "1_000", 0},
      {R"({"pid":"1,000"})", "pid", "1,000", 0},
      {R"({"pid":"0x10"})", "pid", "0x10", 0},
      {"{\"pid\":\"\xd9\xa3\"}", "pid", "\xd9\xa3", 0},  // ARABIC-INDIC DIGIT THREE
      // Strings beyond the range: the nearest limit.
      {R"({"pid":"9223372036854775807"})", "pid", "9223372036854775807", kMax},
      {R"({"pid":"9223372036854775808"})", "pid", "9223372036854775808", kMax},
      {R"({"pid":"+99999999999999999999999"})", "pid", "+99999999999999999999999", kMax},
      {R"({"pid":"-9223372036854775808"})", "pid", "-9223372036854775808", kMin},
      {R"({"pid":"-9223372036854775809"})", "pid", "-9223372036854775809", kMin},
      {R"({"pid":"99999999999999999999x"})", "pid", "99999999999999999999x", 0},
      // Other types and absent members.
      {R"({"pid":true})", "pid", "", 0},
      {R"({"pid":null})", "pid", "", 0},
      {R"({"pid":[1]})", "pid", "", 0},
      {R"({"pid":{"n":1}})", "pid", "", 0},
      {R"({"PID":4321})", "pid", "", 0},
      {R"({"pid ":4321})", "pid", "", 0},
      {R"({})", "pid", "", 0},
      // Text members are taken as received, untrimmed; the later of two wins.
      {R"({"command":"  ipconfig /all \n"})", "command", "  ipconfig /all \n", 0},
      {R"({"command":"a","command":"b"})", "command", "b", 0},
      {R"({"command":"a\u0000b"})", "command", std::string("a\0b", 3), 0},
      {R"({"Command":"x"})", "command", "", 0},
      {R"({"command":7})", "command", "", 7},
      // params that is not an object: every member is absent.
      {R"([{"pid":1}])", "pid", "", 0},
      {R"("pid")", "pid", "", 0},
      {R"(42)", "pid", "", 0},
      {R"(null)", "pid", "", 0},
  };
  for (const auto& c : cases) {
    testing::params p(c.params);
    EXPECT_EQ(textParam(p.root(), c.name), c.text) << c.params;
    EXPECT_EQ(intParam(p.root(), c.name), c.number) << c.params;
  }
}

TEST(Params, AbsentParamsReadAsAbsent) {
  json::value none;
  EXPECT_EQ(textParam(none, "command"), "");
  EXPECT_EQ(intParam(none, "timeout"), 0);
}

}  // namespace
}  // namespace de::actions
