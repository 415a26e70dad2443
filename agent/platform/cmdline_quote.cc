#include "agent/platform/cmdline_quote.h"

namespace de::platform {

namespace {

bool needsQuotes(std::string_view s) {
  return s.empty() || s.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

std::string quoteArg(std::string_view arg) {
  if (!needsQuotes(arg)) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 2);
  out.push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quotation mark follows them.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quotation mark must not be escaped by trailing backslashes.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string joinCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  if (program.find_first_of(" \t") != std::string_view::npos) {
    line.push_back('"');
    line.append(program);
    line.push_back('"');
  } else {
    line.append(program);
  }
  for (const std::string& a : args) {
    line.push_back(' ');
    line.append(quoteArg(a));
  }
  return line;
}

}  // namespace de::platform
