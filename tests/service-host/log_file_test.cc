// The service's log file: whole lines, rotation by size with a fixed number
// of files kept, and nothing lost when a rotation cannot happen.

#include "agent/service-host/log_file.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(RotatingLog, ALiveFileThatCannotMoveKeepsTheOlderFiles) {
  tempFolder dir;
  rotatingLog log{dir / "agent.log", 100, 4};
  spill(dir / "agent.log.1", "um\n");
  spill(dir / "agent.log.2", "dois\n");
  spill(dir / "agent.log.3", "três\n");
  // A folder where the live file would move to: its rename fails, as it
  // does on Windows while another program holds the file open.
  std::filesystem::create_directories(rotatingPath(log));
  spill((std::filesystem::path(rotatingPath(log)) / "keep").string(), "x");
  std::string all;
  for (int i = 0; i < 30; i++) {
    ASSERT_TRUE(appendLines(log, numbered(i)).ok());
    all += numbered(i);
  }
  EXPECT_EQ(slurp(dir / "agent.log"), all);
  EXPECT_EQ(slurp(dir / "agent.log.1"), "um\n");
  EXPECT_EQ(slurp(dir / "agent.log.2"), "dois\n");
  EXPECT_EQ(slurp(dir / "agent.log.3"), "três\n");

  // Once the live file can move again, one rotation shifts them once.
  std::filesystem::remove_all(rotatingPath(log));
  ASSERT_TRUE(appendLines(log, "depois\n").ok());
  EXPECT_EQ(slurp(dir / "agent.log"), "depois\n");
  EXPECT_EQ(slurp(dir / "agent.log.1"), all);
  EXPECT_EQ(slurp(dir / "agent.log.2"), "um\n");
  EXPECT_EQ(slurp(dir / "agent.log.3"), "dois\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.log.4"));
}

TEST(RotatingLog, AGapInTheOlderFilesIsFilledNotShiftedPast) {
  tempFolder dir;
  rotatingLog log{dir / "agent.log", 10, 4};
  spill(dir / "agent.log", "vivo vivo\n");
  spill(dir / "agent.log.2", "dois\n");
  spill(dir / "agent.log.3", "três\n");
  ASSERT_TRUE(appendLines(log, "novo\n").ok());
  EXPECT_EQ(slurp(dir / "agent.log"), "novo\n");
  EXPECT_EQ(slurp(dir / "agent.log.1"), "vivo vivo\n");
  EXPECT_EQ(slurp(dir / "agent.log.2"), "dois\n");
  EXPECT_EQ(slurp(dir / "agent.log.3"), "três\n");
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

// A character that straddles the limit goes whole into the next line,
// whether the line arrives in one piece or is cut while the character is
// still on its way.
TEST(LineSplitter, ACharacterAtTheLimitIsNotSplit) {
  const struct {
    const char* name;
    std::string character;
    size_t before;    // ASCII bytes ahead of it
    size_t pieceEnd;  // where the first piece ends (npos: one piece)
  } cases[] = {
      {"two bytes across the limit", "\xC3\xA7", kLongestLine - 1, std::string::npos},
      {"three bytes, one before the limit", "\xE2\x82\xAC", kLongestLine - 1, std::string::npos},
      {"three bytes, two before the limit", "\xE2\x82\xAC", kLongestLine - 2, std::string::npos},
      {"four bytes, three before the limit", "\xF0\x9F\x98\x80", kLongestLine - 3,
       std::string::npos},
      {"four bytes right at the limit", "\xF0\x9F\x98\x80", kLongestLine, std::string::npos},
      {"the lead byte arrives alone at the limit", "\xC3\xA7", kLongestLine - 1, kLongestLine},
      {"two of four bytes arrive at the limit", "\xF0\x9F\x98\x80", kLongestLine - 2, kLongestLine},
      {"a piece ends inside, the line ends later", "\xE2\x82\xAC", kLongestLine - 1,
       kLongestLine + 1},
  };
  for (const auto& c : cases) {
    std::string line = std::string(c.before, 'a') + c.character + "fim";
    std::string input = line + "\n";
    lineSplitter split;
    std::string out;
    size_t first = std::min(c.pieceEnd, input.size());
    out += takeLines(split, input.substr(0, first));
    out += takeLines(split, input.substr(first));
    out += takeRest(split);
    EXPECT_EQ(out.find("\xEF\xBF\xBD"), std::string::npos) << c.name;
    std::vector<std::string> lines = linesOf(out);
    std::string joined;
    for (const std::string& l : lines) {
      EXPECT_LE(l.size(), kLongestLine) << c.name;
      EXPECT_TRUE(validUtf8(l) == l) << c.name;
      joined += l;
    }
    EXPECT_TRUE(joined == line) << c.name;
    ASSERT_EQ(lines.size(), 2u) << c.name;
    // The first line ends right before the character.
    EXPECT_EQ(lines[0].size(), std::min(c.before, kLongestLine)) << c.name;
  }
}

TEST(LineSplitter, ALongLineArrivingWholeIsCutToo) {
  lineSplitter split;
  std::string line = std::string(kLongestLine * 2 + 10, 'z');
  std::string out = takeLines(split, line + "\nnext\n");
  std::vector<std::string> lines = linesOf(out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), kLongestLine);
  EXPECT_EQ(lines[1].size(), kLongestLine);
  EXPECT_EQ(lines[2], std::string(10, 'z'));
  EXPECT_EQ(lines[3], "next");
  // Exactly at the limit, a line stays whole.
  EXPECT_EQ(takeLines(split, std::string(kLongestLine, 'q') + "\n"),
            std::string(kLongestLine, 'q') + "\n");
}

}  // namespace
}  // namespace de::service
