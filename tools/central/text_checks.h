// Small checks on text that came from outside, shared by the server's doors:
// names that must be short plain text, text made safe for one log line, and
// whole numbers as a form writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace de::central {

// Non-empty, at most max bytes, and no control character.
bool plainText(std::string_view s, size_t max);

// At most the first max bytes of s with every control character shown as
// '?', so whatever bytes a request carries its log line stays one line.
std::string printable(std::string_view s, size_t max);

// A whole decimal number, a leading '+' allowed; false for anything else.
bool parseWhole(std::string_view s, int64_t& out);

}  // namespace de::central
