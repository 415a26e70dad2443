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

// Escapes of lone surrogate halves are valid JSON and read as U+FFFD; a
// proper pair reads as its one character.
TEST(Document, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  struct {
    const char* text;
    std::string want;
  } cases[] = {
      {R"(["\ud800"])", fffd},
      {R"(["\udc00"])", fffd},
      {R"(["a\uD800b"])", "a" + fffd + "b"},
      {R"(["\ud800\u0041"])", fffd + "A"},
      {R"(["\ud800\ud800"])", fffd + fffd},
      {R"(["\ud800\n"])", fffd + "\n"},
      {R"(["\udc00\ud800"])", fffd + fffd},
      {R"(["\ud83d\ude00"])", "\xf0\x9f\x98\x80"},
      {R"(["\ud83d\ude00\udc00"])", "\xf0\x9f\x98\x80" + fffd},
      {R"(["\\ud800"])", "\\ud800"},  // an escaped backslash, no escape
      {"[\"\\ud800\xff\"]", fffd + fffd},
  };
  for (const auto& c : cases) {
    document d;
    ASSERT_TRUE(d.parse(c.text)) << c.text;
    EXPECT_EQ(d.root().at(0).asString(), c.want) << c.text;
  }
  // A big number beside a lone surrogate: both read.
  document d;
  ASSERT_TRUE(d.parse(R"({"p":"C:\\x\udc81","n":123456789012345678901234})"));
  EXPECT_EQ(d.root().find("p").asString(), "C:\\x" + fffd);
  EXPECT_FALSE(d.root().find("n").isInteger());
  // Broken escapes are still invalid.
  for (const char* bad : {R"(["\ud80"])", R"(["\uzzzz"])", R"(["\ud800\u"])", R"(["\x"])",
                          R"({"a":1}\ud800)"}) {
    EXPECT_FALSE(d.parse(bad)) << bad;
  }
}

// Nesting reads up to 10,000 levels deep; deeper text counts as not valid.
TEST(Document, NestingUpToTenThousandLevelsReads) {
  auto nested = [](size_t depth, const std::string& open, const std::string& close) {
    std::string t;
    for (size_t i = 0; i < depth; i++) t += open;
    t += "1";
    for (size_t i = 0; i < depth; i++) t += close;
    return t;
  };
  struct {
    size_t depth;
    const char *open, *close;
    bool ok;
  } cases[] = {
      {1024, "[", "]", true},     {1025, "[", "]", true},        {10000, "[", "]", true},
      {10001, "[", "]", false},   {9999, "{\"k\":", "}", true},  {10001, "{\"k\":", "}", false},
      {100000, "[", "]", false},
  };
  document d;
  for (const auto& c : cases) {
    std::string text = nested(c.depth, c.open, c.close);
    EXPECT_EQ(d.parse(text), c.ok) << c.depth << c.open;
    if (!c.ok) continue;
    value v = d.root();
    for (size_t i = 0; i < c.depth; i++) v = v.isArray() ? v.at(0) : v.find("k");
    EXPECT_EQ(v.asNumber(), 1) << c.depth << c.open;
  }
  // A shallow text after a deep one still reads, as does a deep one with a
  // big number or a lone surrogate in it.
  EXPECT_TRUE(d.parse("[1]"));
  EXPECT_TRUE(d.parse(nested(5000, "[", "]").insert(5000, "123456789012345678901234,")));
  EXPECT_TRUE(d.parse(nested(5000, "[", "]").insert(5000, "\"\\ud800\",")));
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

// A record field takes its members in order: null changes nothing, so a
// later null does not undo an earlier value; a wrong type anywhere fails.
TEST(Decoder, NullMembersLeaveTheFieldAsItWas) {
  struct {
    const char* text;
    std::string want;
    bool failed;
  } cases[] = {
      {R"({"server":"x","server":null})", "x", false},
      {R"({"server":"x","SERVER":null,"Server":null})", "x", false},
      {R"({"server":null,"server":"y"})", "y", false},
      {R"({"server":"x","Server":"y"})", "y", false},
      {R"({"server":5,"server":"y"})", "y", true},
      {R"({"server":"x","server":5})", "", true},
      {R"({"server":"x","server":5,"server":null})", "", true},
      {R"({"server":null})", "keep", false},
  };
  for (const auto& c : cases) {
    document d;
    ASSERT_TRUE(d.parse(c.text)) << c.text;
    decoder dec;
    std::string server = "keep";
    dec.text(d.root(), "server", server);
    EXPECT_EQ(server, c.want) << c.text;
    EXPECT_EQ(dec.failed, c.failed) << c.text;
  }
  document d;
  ASSERT_TRUE(d.parse(R"({"m":{"a":1},"m":null,"n":2.5,"N":null})"));
  decoder dec;
  double n = 0;
  dec.number(d.root(), "n", n);
  EXPECT_EQ(n, 2.5);
  EXPECT_EQ(dec.object(d.root(), "m").find("a").asNumber(), 1);
  EXPECT_FALSE(dec.failed);
}

}  // namespace
}  // namespace de::json
