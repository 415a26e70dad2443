// Figures of the processes a fleet run watches (the server, relays, the
// balancer, the simulator itself) and of the machine, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace de::fleet {

struct procSample {
  bool alive = false;
  double cpuSeconds = 0;  // user + system since the process started, all threads
  int64_t rssKiB = 0;
  int64_t fds = 0;      // open descriptors
  int64_t fdLimit = 0;  // its soft RLIMIT_NOFILE
};
procSample sampleProcess(pid_t pid);

// Jiffies of the whole machine since boot: all of them, and the idle ones.
struct machineSample {
  uint64_t total = 0, idle = 0;
  int64_t memAvailableKiB = 0;
};
machineSample sampleMachine();

}  // namespace de::fleet
