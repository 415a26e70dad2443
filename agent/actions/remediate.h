// The "remediate" action: runs the analyst's command line through the shell
// the command names, under a time limit, and returns the beginning of its
// output. With enforcement off it runs nothing and says what it would run.
// It is the one action whose job is to hand server text to a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/actions/outcome.h"
#include "agent/json/value.h"

namespace de::actions {

// A shell and its arguments, the command line last and whole.
struct shellCall {
  std::string program;
  std::vector<std::string> args;
};

// "powershell" and "auto" pick powershell, "cmd" cmd, "sh" sh; every other
// text (compared byte for byte) picks bash.
shellCall shellFor(std::string_view shell, const std::string& command);

// The `timeout` parameter in seconds when between 5 and 600, else 120.
int remediationSeconds(json::value params);

outcome remediate(const actionSettings& settings, json::value params);

}  // namespace de::actions
