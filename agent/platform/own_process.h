// The running program as the system sees it: its own file, its process id
// and its parent's, and which process ids belong to the system itself. The
// response actions use these to keep from ending or moving the agent and
// the service host that keeps it running.
#pragma once

#include <cstdint>
#include <string>

namespace de::platform {

// What a program file's name ends in (".exe" on Windows, nothing on POSIX).
extern const char kProgramSuffix[];

// The absolute path of the running program's file, links resolved; empty
// when the system does not say.
std::string ownProgramPath();
int64_t ownPid();
// The process that started this one (the service host when the agent runs
// under it); 0 when it cannot be found.
int64_t parentPid();
// True for a process id that is the system's own: the idle process and
// System (0 and 4) on Windows, and on POSIX also init (1).
bool systemPid(int64_t pid);

}  // namespace de::platform
