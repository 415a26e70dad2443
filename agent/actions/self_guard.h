// What no action may end or move because it is the agent itself: one
// approved command must not leave a machine whose service can no longer
// start the agent, or take down the system with it.
//
// Each check returns the refusal text of the outcome, or "" when the target
// is not the agent's own. The texts name the target as received.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/actions/outcome.h"

namespace de::actions {

// The service host's program name, without the platform's suffix.
extern const char kServiceHostName[];

// The running agent's program, install folder and process ids.
selfFacts runningSelf();

// True when path names folder or anything inside it, however it is written:
// relative, through "..", with separators doubled or trailing, through
// links in the folders above, or (on Windows) in other letter case. Both the
// folder as written and as its links lead are compared.
bool inFolder(const std::string& folder, const std::string& path);
// True when a move of path would carry folder along: path names folder or
// one of the folders above it, in the same forms as inFolder.
bool holdsFolder(const std::string& path, const std::string& folder);

// A quarantine of path would move the agent's program, the service host,
// anything else in the install folder, or a folder that holds it.
std::string protectedPath(const selfFacts& self, const std::string& path);
// A kill by pid would end the agent, the process that started it, or one of
// the system's own processes.
std::string protectedPid(const selfFacts& self, int64_t pid);
// A kill by image name that taskkill would take as a pattern (* or ?) or as
// one of its options (a leading / or -), or that names the agent's or the
// service host's own program.
std::string protectedName(const selfFacts& self, std::string_view name);

}  // namespace de::actions
