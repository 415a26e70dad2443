// The command-line options and their parser.
//
// The parser follows the conventions operators already know from Go tools:
// one or two dashes, "name=value" or the value in the next argument, flags
// that never take the next argument, parsing that stops at the first word
// that is not an option, and an option listing on standard error for -h or
// any mistake. Nothing here writes output or ends the process; the caller
// gets the text and the exit status back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/common/error.h"

namespace de {

// Every option with its default. `state` has no fixed default: the caller
// passes the default state folder to parseOptions.
struct options {
  std::string config;
  std::string server;
  std::string token;
  std::string vendor = "rustinel";
  std::string path;
  std::string start = "begin";
  double interval = 5;
  std::string state;
  bool insecure = false;
  bool enforce = false;
  bool once = false;
  bool relay = false;
  std::string listen = ":8787";
};

struct parsedOptions {
  options opts;
  bool stop = false;       // end the process now with `status`
  int status = 0;          // 0 after the help listing, 2 after a parsing error
  std::string stderrText;  // what to write to standard error before ending
};

// argv[0] is the program path as invoked (shown in the listing); parsing
// starts at argv[1].
parsedOptions parseOptions(const std::vector<std::string>& argv, const std::string& defaultState);

// "Usage of <program>:" and one two-line entry per option, sorted by name.
std::string optionListing(std::string_view program, const std::string& defaultState);

// Reads a number the way the number option does (decimal or hexadecimal
// floating point, optional sign, "_" between digits, inf/infinity/nan).
// Fails with "parse error" for text that is not a number and with "value out
// of range" for a number beyond the range of a double.
error parseNumber(std::string_view s, double& out);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; any
// other text fails with "parse error".
error parseFlag(std::string_view s, bool& out);

}  // namespace de
