#include "agent/collection/lines.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

namespace de::collection {
namespace {

sourceCfg filtered(std::string field, std::string regex) {
  sourceCfg s;
  s.Match = matchCfg{field, regex};
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<RE2>(regex, opts);
  if (re->ok()) s.re = re;
  return s;
}

std::vector<std::string> asStrings(const std::vector<std::string_view>& v) {
  return std::vector<std::string>(v.begin(), v.end());
}

TEST(WantedLines, SplitsTrimsAndDropsBlankLines) {
  struct tc {
    const char* name;
    std::string chunk;
    std::vector<std::string> want;
  } cases[] = {
      {"crlf and blank lines", "{\"a\":1}\r\n\r\n   \n", {"{\"a\":1}"}},
      {"only blank lines", "\n\n \t\n\r\n", {}},
      {"empty chunk", "", {}},
      {"unicode white space around", "\xC2\xA0 x \xE2\x80\x83\xE3\x80\x80\n", {"x"}},
      {"next line and nbsp trimmed", "\xC2\x85y\xC2\xA0\n", {"y"}},
      {"byte-order mark stays", "\xEF\xBB\xBF{\"a\":1}\n", {"\xEF\xBB\xBF{\"a\":1}"}},
      {"invalid utf-8 stops trimming", " \xFF \n", {"\xFF"}},
      {"inner spaces kept", "  a  b  \n", {"a  b"}},
      {"order kept", "one\ntwo\n\nthree\n", {"one", "two", "three"}},
      {"non-json kept without a filter",
       "[1,2]\n42\ntrue\nnull\n\"s\"\n{\"a\":1} x\nplain\n",
       {"[1,2]", "42", "true", "null", "\"s\"", "{\"a\":1} x", "plain"}},
      {"vertical tab and form feed are space", "\v\fz\f\v\n", {"z"}},
  };
  sourceCfg plain;
  for (const auto& c : cases) {
    EXPECT_EQ(asStrings(wantedLines(c.chunk, plain)), c.want) << c.name;
  }
}

TEST(WantedLines, LinesPointIntoTheChunk) {
  std::string chunk = "  {\"rule\":{\"level\":12}}\n{\"rule\":{\"level\":3}}\n";
  auto lines = wantedLines(chunk, filtered("rule.level", "^1[0-5]$"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].data(), chunk.data() + 2);
  EXPECT_EQ(lines[0], "{\"rule\":{\"level\":12}}");
}

TEST(WantedLines, FilterSelectsByField) {
  struct tc {
    const char* line;
    bool want;
  } cases[] = {
      {R"({"rule":{"level":12}})", true},
      {R"({"rule":{"level":"12"}})", true},
      {R"({"rule":{"level":1200000}})", false},  // value text 1.2e+06
      {R"({"rule":{"level":null}})", false},
      {R"({"rule":{}})", false},
      {R"({"rule.level":12})", true},                         // flattened name
      {R"({"rule":{},"rule.level":12})", false},              // walk reached the end: no fallback
      {R"({"rule":5,"rule.level":12})", true},                // walk stopped at a number
      {R"({"rule":[12],"rule.level":13})", true},             // arrays cannot be entered
      {R"({"rule":{"level":9},"rule":{"level":11}})", true},  // later key counts
      {R"({"rule":{"level":11},"rule":{"level":9}})", false},
      {R"({"rule":{"level":12}} )", true},
      {R"([{"rule":{"level":12}}])", false},
      {"\xEF\xBB\xBF{\"rule\":{\"level\":12}}", false},  // a byte-order mark is not JSON
      {R"({"rule":{"level":12}} x)", false},
      {R"({"rule":{"level":12})", false},
      {R"({"rule":{"level":12}}{})", false},
      {"null", false},
      {"42", false},
      {"true", false},
      {"\"12\"", false},
      {"[1,2]", false},
      {"plain text 12", false},
      {R"({"x":1e999,"rule":{"level":12}})", false},  // beyond a double
      {R"({"x":123456789012345678901234567890,"rule":{"level":12}})", true},
      {R"({"rule":{"level":12.0}})", true},
      {R"({"rule":{"level":"1\u0032"}})", true},
      // Windows file names carry lone surrogate escapes: still an alert.
      {R"({"file":"C:\\x\udc81.exe","rule":{"level":12}})", true},
      {R"({"rule":{"level":"1\ud8002"}})", false},  // "1\ufffd2" does not match
  };
  sourceCfg src = filtered("rule.level", "^1[0-5]$");
  std::string deep;  // 6,000 levels, beyond the fast parser's own bound
  for (int i = 0; i < 6000; i++) deep += "[";
  for (int i = 0; i < 6000; i++) deep += "]";
  std::string deepLine = R"({"data":)" + deep + R"(,"rule":{"level":12}})";
  ASSERT_EQ(wantedLines(deepLine + "\n", src).size(), 1u);
  json::document doc;
  ASSERT_TRUE(doc.parse(deepLine));
  EXPECT_EQ(dotGet(doc.root(), "data"), deep);
  for (const auto& c : cases) {
    std::string chunk = std::string(c.line) + "\n";
    EXPECT_EQ(wantedLines(chunk, src).size(), c.want ? 1u : 0u) << c.line;
    EXPECT_EQ(matchField(c.line, "rule.level", *src.re), c.want) << c.line;
  }
}

TEST(WantedLines, FilterOddCases) {
  // A pattern that does not compile leaves the source unfiltered.
  sourceCfg broken = filtered("a", "(unclosed");
  ASSERT_EQ(broken.re, nullptr);
  EXPECT_EQ(wantedLines("x\n{\"a\":1}\n", broken).size(), 2u);

  // The empty field names the empty key.
  sourceCfg empty = filtered("", ".");
  EXPECT_EQ(asStrings(wantedLines("{\"\":\"v\"}\n{\"a\":\"v\"}\n", empty)),
            std::vector<std::string>{"{\"\":\"v\"}"});

  // A null found under the whole name shows as <nil>.
  sourceCfg nil = filtered("rule.level", "nil");
  EXPECT_EQ(wantedLines("{\"rule.level\":null}\n", nil).size(), 1u);
  EXPECT_EQ(wantedLines("{\"rule\":{\"level\":null}}\n", nil).size(), 0u);

  // Anchors stand for the ends of the value text; the search is unanchored.
  sourceCfg mid = filtered("msg", "disk");
  EXPECT_EQ(wantedLines("{\"msg\":\"the disk is full\"}\n", mid).size(), 1u);
  sourceCfg anchored = filtered("msg", "^disk$");
  EXPECT_EQ(wantedLines("{\"msg\":\"the disk is full\"}\n", anchored).size(), 0u);

  // Blank-only chunks give nothing, filtered or not.
  EXPECT_TRUE(wantedLines("\n \n\r\n", mid).empty());
}

TEST(WantedLines, PaddedChunkDecodesInPlace) {
  // The chunk buffer carries padding past its end, as a file read leaves it;
  // lines in the middle of it decode against the following chunk bytes.
  sourceCfg src = filtered("rule.level", "^1[0-5]$");
  std::string buf;
  for (int i = 0; i < 50; i++) buf += "{\"rule\":{\"level\":" + std::to_string(i) + "}}\n";
  buf += "{\"rule\":{\"level\":1";  // an unfinished line after the chunk
  size_t chunkLen = buf.rfind('\n') + 1;
  buf.reserve(buf.size() + json::kPadding);
  lineScratch scratch;
  std::vector<std::string_view> out;
  wantedLines(std::string_view(buf.data(), chunkLen), src, scratch, out, true);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out.front(), "{\"rule\":{\"level\":10}}");
  EXPECT_EQ(out.back(), "{\"rule\":{\"level\":15}}");
}

TEST(DotGet, ValueTexts) {
  struct tc {
    const char* doc;
    const char* field;
    const char* want;
  } cases[] = {
      {R"({"n":5})", "n", "5"},
      {R"({"n":1.5})", "n", "1.5"},
      {R"({"n":2.50})", "n", "2.5"},
      {R"({"n":-3})", "n", "-3"},
      {R"({"n":100000})", "n", "100000"},
      {R"({"n":999999})", "n", "999999"},
      {R"({"n":1000000})", "n", "1e+06"},
      {R"({"n":1234567})", "n", "1.234567e+06"},
      {R"({"n":1e21})", "n", "1e+21"},
      {R"({"n":0.0001})", "n", "0.0001"},
      {R"({"n":0.00001})", "n", "1e-05"},
      {R"({"n":12345678901234567890})", "n", "1.2345678901234567e+19"},
      {R"({"n":0})", "n", "0"},
      {R"({"b":true,"f":false})", "b", "true"},
      {R"({"b":true,"f":false})", "f", "false"},
      {R"({"s":"a\"b\\c\u00e9"})", "s", "a\"b\\c\xC3\xA9"},
      {R"({"s":""})", "s", ""},
      {R"({"a":["a",1,true,null]})", "a", "[a 1 true <nil>]"},
      {R"({"a":[]})", "a", "[]"},
      {R"({"a":[[1,2],{"k":"v"}]})", "a", "[[1 2] map[k:v]]"},
      {R"({"o":{"b":2,"a":"x"}})", "o", "map[a:x b:2]"},
      {R"({"o":{}})", "o", "map[]"},
      {R"({"o":{"b":1,"a":null,"b":3,"B":0}})", "o", "map[B:0 a:<nil> b:3]"},
      {R"({"o":{"k":{"z":[1],"y":null}}})", "o", "map[k:map[y:<nil> z:[1]]]"},
      {R"({"a":{"b":{"c":"deep"}}})", "a.b.c", "deep"},
      {R"({"a":{"b":{"c":"deep"}}})", "a.b", "map[c:deep]"},
      {R"({"a":{"b":{"c":"deep"}}})", "a.x.c", ""},
      {R"({"a":{"b":{"c":"deep"}},"a.x.c":"flat"})", "a.x.c", "flat"},
      {R"({"a":{"b":1},"b.c":2})", "a.b.c", ""},  // fallback only in the top level
      {R"({"a":{"":{"b":"e"}}})", "a..b", "e"},
      {R"({"":"root"})", "", "root"},
      {R"({"a":1})", "", ""},
      {R"({"data":{"list":["x"]}})", "data.list.0", ""},
      {R"({"data":{"list":["x"]},"data.list.0":"y"})", "data.list.0", "y"},
      {R"({"rule.level":null})", "rule.level", "<nil>"},
      {R"({"rule":null,"rule.level":7})", "rule.level", "7"},
      {R"({"rule":{"level":null}})", "rule.level", ""},
      {R"({"a":null})", "a", ""},
      {R"({"a":"x","a":"y"})", "a", "y"},
      {R"({"a.":"dot"})", "a.", "dot"},
      {R"({"a":{"":"e"}})", "a.", "e"},
  };
  json::document doc;
  for (const auto& c : cases) {
    ASSERT_TRUE(doc.parse(c.doc)) << c.doc;
    EXPECT_EQ(dotGet(doc.root(), c.field), c.want) << c.doc << " field " << c.field;
  }
}

TEST(DotGet, NullDocumentFindsNothing) {
  json::document doc;
  ASSERT_TRUE(doc.parse("null"));
  EXPECT_EQ(dotGet(doc.root(), "a"), "");
  EXPECT_EQ(dotGet(json::value(), ""), "");
}

}  // namespace
}  // namespace de::collection
