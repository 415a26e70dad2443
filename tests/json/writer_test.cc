#include <gtest/gtest.h>

#include "agent/json/value_writer.h"
#include "agent/json/writer.h"

namespace de::json {
namespace {

std::string str(std::string_view s) {
  std::string out;
  writeString(out, s);
  return out;
}

std::string dbl(double d) {
  std::string out;
  writeDouble(out, d);
  return out;
}

TEST(WriteString, EscapesAsTheServerExpects) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"ação ✓ 𝄞", "\"ação ✓ 𝄞\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as its bytes
      // Each byte that is not part of valid UTF-8 becomes \ufffd on its own.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // cut two-byte character
      {"x\xe2\x82", R"("x\ufffd\ufffd")"},                    // cut three-byte character
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

TEST(WriteString, LongStringsTakeTheSameRules) {
  std::string in, want = "\"";
  for (int i = 0; i < 5000; i++) {
    in += "a<\xff\n";
    want += "a\\u003c\\ufffd\\n";
  }
  want += '"';
  EXPECT_EQ(str(in), want);
  std::string out = "prefix";
  writeString(out, in);
  EXPECT_EQ(out, "prefix" + want);
}

// Long strings are scanned in blocks; every escape must come out the same
// wherever it falls, including a character cut by a block's end.
TEST(WriteString, EscapesAnywhereInALongString) {
  const std::string pieces[] = {
      "\"",   "\\",       "\n",     std::string(1, '\0'), "<>&",         "ação", "\u2028", "𝄞",
      "\xff", "\xe2\x82", "\xc3\"", "\xed\xa0\x80",       "\xf0\x9d\x84"};
  for (const std::string& piece : pieces) {
    const std::string escaped = str(piece).substr(1, str(piece).size() - 2);
    for (size_t at = 0; at < 150; at++) {
      std::string before(at, 'x'), after(200 - at, 'y');
      EXPECT_EQ(str(before + piece + after), '"' + before + escaped + after + '"')
          << "piece " << escaped << " at " << at;
    }
  }
}

TEST(WriteDouble, ShortestFormWithExponentOnlyAtTheExtremes) {
  struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {5, "5"},
      {2.5, "2.5"},
      {-3, "-3"},
      {1718000000, "1718000000"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {-2e-7, "-2e-7"},
      {123456789.125, "123456789.125"},
  };
  for (auto& c : cases) EXPECT_EQ(dbl(c.in), c.want) << c.in;
}

TEST(ObjectWriter, WritesMembersInTheOrderGiven) {
  std::string out;
  objectWriter w(out);
  w.str("b", "x");
  w.integer("i", -42);
  w.flag("ok", true);
  writeNull(w.key("z"));
  w.close();
  EXPECT_EQ(out, R"({"b":"x","i":-42,"ok":true,"z":null})");
}

// A parsed text written back: the same value, compact, members in their order
// and repeated names kept (a reader takes the last).
TEST(WriteValue, WritesBackWhatWasParsed) {
  const struct {
    std::string in, want;
  } cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
       R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})"},
      {R"( { "x" : 2.5 , "n" : -7 , "big" : 1e300 } )", R"({"x":2.5,"n":-7,"big":1e+300})"},
      {R"({"k":1,"K":2,"k":3})", R"({"k":1,"K":2,"k":3})"},
      {R"(["a<b","\u00e7\n",[],{}])", R"(["a\u003cb","ç\n",[],{}])"},
      {R"(9007199254740993)", "9007199254740993"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    document doc;
    ASSERT_TRUE(doc.parse(c.in)) << c.in;
    std::string out;
    writeValue(out, doc.root());
    EXPECT_EQ(out, c.want) << c.in;
  }
  // Deep nesting costs heap, not stack.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  document doc;
  ASSERT_TRUE(doc.parse(deep));
  std::string out;
  writeValue(out, doc.root());
  EXPECT_EQ(out, deep);
}

}  // namespace
}  // namespace de::json
