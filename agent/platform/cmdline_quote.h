// Windows passes a child one command-line string, which the child's C runtime
// splits back into arguments. These functions build that string so that the
// split gives back exactly the arguments we meant, whatever they contain.
// Portable on purpose: the rule is tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace de::platform {

// One argument quoted by the MSVCRT rules: left alone when it holds no white
// space or quotation mark (and is not empty), otherwise wrapped in quotation
// marks, with each quotation mark escaped by a backslash and the backslashes
// that precede a quotation mark, or the closing one, doubled.
std::string quoteArg(std::string_view arg);

// The program name followed by every argument, quoted and joined by single
// spaces. The program name takes no backslash escapes in the parser, so it
// is only wrapped in quotation marks when it holds white space.
std::string joinCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace de::platform
