#include "agent/common/text.h"

#include <gtest/gtest.h>

namespace de {
namespace {

TEST(LogSafe, EscapesWhatCouldForgeALineAndKeepsTheRest) {
  struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"alerts.json", 4096, "alerts.json"},
      {"ação \xc3\xa9 C:\\alerts\\x.json", 4096, "ação \xc3\xa9 C:\\alerts\\x.json"},
      {"a\n2026-12-17 00:00:00 [+] forged", 4096, "a\\x0a2026-12-17 00:00:00 [+] forged"},
      {"\x1b[2J\a\r\t", 4096, "\\x1b[2J\\x07\\x0d\\x09"},
      {std::string("nul\0x", 5), 4096, "nul\\x00x"},
      {"del\x7f", 4096, "del\\x7f"},
      {"csi\xc2\x9b"
       "2J nbsp\xc2\xa0",
       4096, "csi\\u009b2J nbsp\xc2\xa0"},
      {"bad\xff\xfe utf8", 4096, "bad\xff\xfe utf8"},
      {"abcdef", 3, "abc… (+3 bytes)"},
      // A cut never splits a character: "çç" is four bytes.
      {"\xc3\xa7\xc3\xa7", 3, "\xc3\xa7… (+2 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(logSafe(c.in, c.max), c.want) << c.in;
}

}  // namespace
}  // namespace de
