// The service's log file: whole lines, rotation by size with a fixed number
// of files kept, and nothing lost when a rotation cannot happen.

#include "agent/service-host/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service-host/temp_folder.h"

namespace de::service {
namespace {

using testing::slurp;
using testing::spill;
using testing::tempFolder;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "a file ends inside a line: " << text.substr(start);
    if (nl == std::string::npos) break;
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string numbered(int i) {
  return "2026-01-01 00:00:00 [i] linha " + std::to_string(i) + "\n";
}

TEST(RotatingLog, KeepsTheNewestLinesInTheFilesKept) {
  tempFolder dir;
  rotatingLog log{dir / "agent.log", 200, 3};
  const int total = 100;
  for (int i = 0; i < total; i++) ASSERT_TRUE(appendLines(log, numbered(i)).ok());

  EXPECT_FALSE(std::filesystem::exists(dir / "agent.log.3"));
  std::vector<std::string> kept;
  for (const char* name : {"agent.log.2", "agent.log.1", "agent.log"}) {
    std::string text = slurp(dir / name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_LE(text.size(), 200u) << name;
    for (std::string& l : linesOf(text)) kept.push_back(l);
  }
  // The files, oldest first, hold an unbroken run of lines ending with the
  // last one written.
  ASSERT_FALSE(kept.empty());
  int first = total - static_cast<int>(kept.size());
  for (size_t k = 0; k < kept.size(); k++) {
    EXPECT_EQ(kept[k] + "\n", numbered(first + static_cast<int>(k)));
  }
  EXPECT_GT(kept.size(), 2u * 200 / numbered(99).size());  // two full files and the live one
}

TEST(RotatingLog, CountsWhatTheFileAlreadyHeld) {
  tempFolder dir;
  spill(dir / "agent.log", std::string(90, 'x') + "\n");
  rotatingLog log{dir / "agent.log", 100, 5};
  ASSERT_TRUE(appendLines(log, "a line of twenty ch\n").ok());
  EXPECT_EQ(slurp(dir / "agent.log.1"), std::string(90, 'x') + "\n");
  EXPECT_EQ(slurp(dir / "agent.log"), "a line of twenty ch\n");
}

TEST(RotatingLog, OneLineLongerThanTheLimitStillGoesIn) {
  tempFolder dir;
  rotatingLog log{dir / "agent.log", 10, 2};
  std::string longLine = std::string(50, 'y') + "\n";
  ASSERT_TRUE(appendLines(log, longLine).ok());
  ASSERT_TRUE(appendLines(log, "next\n").ok());
  EXPECT_EQ(slurp(dir / "agent.log.1"), longLine);
  EXPECT_EQ(slurp(dir / "agent.log"), "next\n");
}

TEST(RotatingLog, ARotationThatFailsLosesNothing) {
  tempFolder dir;
  // A folder where the rotated file would go: the rename cannot replace it.
  std::filesystem::create_directories(dir / "agent.log.1");
  spill((dir.dir / "agent.log.1" / "keep").string(), "x");
  rotatingLog log{dir / "agent.log", 100, 2};
  std::string all;
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(appendLines(log, numbered(i)).ok());
    all += numbered(i);
  }
  EXPECT_EQ(slurp(dir / "agent.log"), all);
}

TEST(LineSplitter, WritesOnlyWholeLines) {
  lineSplitter split;
  std::string out;
  // "ção" split inside its two-byte characters, and a line across pieces.
  for (std::string piece : {std::string("2026 [+] a"), std::string("\n2026 [i] SIMULA\xC3"),
                            std::string("\x87\xC3"), std::string("\x83O\n2026 [!] par")}) {
    std::string lines = takeLines(split, piece);
    EXPECT_TRUE(lines.empty() || lines.back() == '\n');
    out += lines;
  }
  EXPECT_EQ(out, "2026 [+] a\n2026 [i] SIMULAÇÃO\n");
  EXPECT_EQ(takeRest(split), "2026 [!] par\n");
  EXPECT_EQ(takeRest(split), "");
}

TEST(LineSplitter, MakesEveryLineUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain\n", "plain\n"},
      {"latin1 \xE7\xE3o\n", "latin1 \xEF\xBF\xBD\xEF\xBF\xBDo\n"},
      {"overlong \xC0\xAF\n", "overlong \xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {"surrogate \xED\xA0\x80\n", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {"four bytes \xF0\x9F\x98\x80 ok\n", "four bytes \xF0\x9F\x98\x80 ok\n"},
      {"cut short \xE6\x97\n", "cut short \xEF\xBF\xBD\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    lineSplitter split;
    EXPECT_EQ(takeLines(split, c.in), c.out) << c.in;
  }
}

TEST(LineSplitter, CutsAnEndlessLineWithoutSplittingACharacter) {
  lineSplitter split;
  // Two-byte characters after one ASCII byte: a cut at kLongestLine would
  // fall inside a character.
  std::string piece = "x";
  for (size_t i = 0; i < kLongestLine; i++) piece += "\xC3\xA7";
  std::string out = takeLines(split, piece);
  out += takeRest(split);
  std::vector<std::string> lines = linesOf(out);
  ASSERT_GE(lines.size(), 2u);
  std::string joined;
  for (const std::string& l : lines) {
    EXPECT_LE(l.size(), kLongestLine);
    EXPECT_TRUE(validUtf8(l) == l) << "a character was cut in a line of " << l.size();
    joined += l;
  }
  EXPECT_EQ(joined.size(), piece.size());
  EXPECT_TRUE(joined == piece);  // every byte kept, in order
}

}  // namespace
}  // namespace de::service
