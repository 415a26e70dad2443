#include <gtest/gtest.h>

#include "agent/json/value.h"

namespace de::json {
namespace {

TEST(Document, RejectsTextThatIsNotOneJsonValue) {
  for (std::string_view bad : {"", " ", "{", "{\"a\":1} x", "[1,]", "\xef\xbb\xbf{}", "1e400",
                               "{\"a\":tru}", "'x'", "{\"a\":1,}", "nul"}) {
    document d;
    EXPECT_FALSE(d.parse(bad)) << bad;
    EXPECT_FALSE(d.root().present());
  }
}

TEST(Document, ReadsTheTree) {
  document d;
  ASSERT_TRUE(d.parse(R"( {"s":"a\u00e7\n","n":-1.5,"i":42,"b":true,"z":null,
                           "arr":[1,"x",[2]],"o":{"k":{"deep":3}}} )"));
  value r = d.root();
  ASSERT_TRUE(r.isObject());
  EXPECT_EQ(r.size(), 7u);
  EXPECT_EQ(r.find("s").asString(), "aç\n");
  EXPECT_EQ(r.find("n").asNumber(), -1.5);
  EXPECT_FALSE(r.find("n").isInteger());
  EXPECT_TRUE(r.find("i").isInteger());
  EXPECT_EQ(r.find("i").asInt(), 42);
  EXPECT_TRUE(r.find("b").asBool());
  EXPECT_TRUE(r.find("z").present());
  EXPECT_TRUE(r.find("z").isNull());
  EXPECT_FALSE(r.find("missing").present());
  value arr = r.find("arr");
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(arr.at(1).asString(), "x");
  EXPECT_EQ(arr.at(2).at(0).asNumber(), 2);
  EXPECT_EQ(r.find("o").find("k").find("deep").asNumber(), 3);
  EXPECT_EQ(r.keyAt(0), "s");
}

TEST(Document, RepeatedKeyTakesTheLaterValue) {
  document d;
  ASSERT_TRUE(d.parse(R"({"a":1,"b":0,"a":{"x":2}})"));
  EXPECT_TRUE(d.root().find("a").isObject());
  EXPECT_EQ(d.root().find("a").find("x").asNumber(), 2);
}

TEST(Document, InvalidUtf8InsideStringsReadsAsReplacementCharacter) {
  document d;
  ASSERT_TRUE(
      d.parse("{\"k\":\"a\xff"
              "b\xc3\"}"));
  EXPECT_EQ(d.root().find("k").asString(),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  // Outside strings such bytes still make the text invalid.
  EXPECT_FALSE(d.parse("{\"k\":1}\xff"));
}

TEST(Document, IntegersBeyond64BitsAreDoubles) {
  document d;
  ASSERT_TRUE(d.parse(R"({"big":123456789012345678901234,"u":12345678901234567890})"));
  EXPECT_DOUBLE_EQ(d.root().find("big").asNumber(), 1.2345678901234568e23);
  EXPECT_FALSE(d.root().find("big").isInteger());
  EXPECT_DOUBLE_EQ(d.root().find("u").asNumber(), 12345678901234567890.0);
  EXPECT_FALSE(d.root().find("u").isInteger());
}

TEST(Document, ReparsingReplacesTheTree) {
  document d;
  ASSERT_TRUE(d.parse(R"({"a":"first"})"));
  ASSERT_TRUE(d.parse(R"(["second"])"));
  EXPECT_EQ(d.root().at(0).asString(), "second");
  std::string padded = R"({"p":1})";
  size_t n = padded.size();
  padded.append(kPadding, '\0');
  ASSERT_TRUE(d.parsePadded(std::string_view(padded.data(), n)));
  EXPECT_EQ(d.root().find("p").asNumber(), 1);
}

TEST(Decoder, MatchesNamesWithoutLetterCaseAndMarksWrongTypes) {
  document d;
  ASSERT_TRUE(d.parse(R"({"SERVER":"x","Interval":"5","insecure":true,"Poll":2.5,
                          "id":1.5,"n":null,"sources":{},"match":null})"));
  decoder dec;
  std::string server, none = "keep";
  double interval = 9, poll = 0;
  bool insecure = false;
  int64_t id = 7;
  dec.text(d.root(), "server", server);
  dec.number(d.root(), "poll", poll);
  dec.flag(d.root(), "insecure", insecure);
  dec.text(d.root(), "n", none);
  EXPECT_FALSE(dec.failed);
  EXPECT_FALSE(dec.object(d.root(), "match").present());
  EXPECT_FALSE(dec.failed);
  EXPECT_EQ(server, "x");
  EXPECT_EQ(poll, 2.5);
  EXPECT_TRUE(insecure);
  EXPECT_EQ(none, "keep");  // null leaves the field as it was

  dec.number(d.root(), "interval", interval);
  EXPECT_TRUE(dec.failed);
  EXPECT_EQ(interval, 0);  // wrong type: zero value
  decoder dec2;
  dec2.integer(d.root(), "id", id);
  EXPECT_TRUE(dec2.failed);
  EXPECT_EQ(id, 0);
  decoder dec3;
  EXPECT_FALSE(dec3.array(d.root(), "sources").present());
  EXPECT_TRUE(dec3.failed);
}

}  // namespace
}  // namespace de::json
