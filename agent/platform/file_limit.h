// The number of files (and sockets) a process may hold open. A server that
// keeps thousands of connections needs more than the default soft limit.
#pragma once

namespace de::platform {

// Raises the soft limit on open files to the hard limit; no-op where the
// system has no such limit.
void raiseOpenFileLimit();

}  // namespace de::platform
