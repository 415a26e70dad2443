// The Windows command-line quoting, checked against a parser that splits a
// command line the way the Microsoft C runtime does.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent/platform/cmdline_quote.h"

namespace de::platform {
namespace {

// Splits a command line as the C runtime (and CommandLineToArgvW) does: the
// program name ends at white space outside quotation marks and takes no
// escapes; in the arguments, 2n backslashes before a quotation mark give n
// and toggle quoting, 2n+1 give n and a literal quotation mark, and "" inside
// quotation marks gives one literal quotation mark.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0, n = line.size();
  std::string program;
  bool quoted = false;
  for (; i < n; ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) break;
    program += c;
  }
  out.push_back(program);
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    quoted = false;
    while (i < n) {
      size_t slashes = 0;
      while (i < n && line[i] == '\\') ++slashes, ++i;
      if (i < n && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.append(slashes, '\\');
      if (i >= n) break;
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

TEST(QuoteArg, KnownForms) {
  struct {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
      {"C:\\dir\\file", "C:\\dir\\file"},  // backslashes alone stay literal
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"blockinbound,blockoutbound", "blockinbound,blockoutbound"},
      {"ipconfig /flushdns", "\"ipconfig /flushdns\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArg(c.arg), c.quoted) << c.arg;
}

TEST(JoinCommandLine, SplitsBackIntoTheSameArguments) {
  std::vector<std::string> args = {
      "-NoProfile",          "-Command", "Get-Process | ? {$_.Name -eq \"x\"}", "",
      "\\\\server\\share\\", "end\\"};
  std::string line = joinCommandLine("powershell", args);
  std::vector<std::string> want = {"powershell"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(splitCommandLine(line), want) << line;

  EXPECT_EQ(splitCommandLine(joinCommandLine("C:\\Program Files\\tool.exe", {"a"})),
            (std::vector<std::string>{"C:\\Program Files\\tool.exe", "a"}));
}

TEST(JoinCommandLine, RandomArgumentsSurviveTheRoundTrip) {
  std::mt19937 rng(12345);
  const std::string alphabet = "ab \t\"\\\n";
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> args(rng() % 4 + 1);
    for (std::string& a : args) {
      size_t len = rng() % 8;
      for (size_t k = 0; k < len; ++k) a += alphabet[rng() % alphabet.size()];
    }
    std::string line = joinCommandLine("cmd", args);
    std::vector<std::string> want = {"cmd"};
    want.insert(want.end(), args.begin(), args.end());
    ASSERT_EQ(splitCommandLine(line), want) << line;
  }
}

}  // namespace
}  // namespace de::platform
