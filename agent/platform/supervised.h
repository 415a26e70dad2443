// A child program run for the service host: its standard output and error
// go into one pipe the host reads, and it runs in a job object so that ending
// it ends every process it started too. Implemented for Windows
// (supervised_windows.cc), the one platform the service host is built for.
//
// readSupervised and waitSupervised are called from the host's main thread;
// endSupervised may be called at any moment from another thread (the service
// manager's stop request) while the main thread is blocked in one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/common/error.h"

namespace de::platform {

struct supervisedChild {
  void* job = nullptr;
  void* process = nullptr;
  void* output = nullptr;  // the pipe's read end
  uint32_t pid = 0;
};

// Starts the program (a full path) with the arguments, standard input from
// the null device, and standard output and error into one pipe.
error startSupervised(const std::string& program, const std::vector<std::string>& args,
                      supervisedChild& child);
// Reads the next piece of output into buf; 0 once every process holding the
// pipe has ended (or the read failed).
size_t readSupervised(supervisedChild& child, char* buf, size_t size);
// Waits for the program to end and returns its exit status.
uint32_t waitSupervised(supervisedChild& child);
// Ends the program and every process it started.
void endSupervised(supervisedChild& child);
// Releases the handles; the job, when still holding processes, ends them.
void closeSupervised(supervisedChild& child);

// The folder the running program was started from.
std::string programFolder();
// The machine's ProgramData folder as the system knows it, the folder the
// installer writes to; a service's environment may name another one.
std::string machineDataFolder();

}  // namespace de::platform
