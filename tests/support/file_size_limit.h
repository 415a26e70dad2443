// Makes writes to regular files fail past a byte count, as on a full disk,
// for the life of the guard: the process's file-size limit is lowered and
// the signal it raises is ignored, so write() returns EFBIG instead. Pipes
// and terminals (the test's own output) are not limited.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace de::testing {

struct fileSizeLimit {
  rlimit old{};
  void (*oldHandler)(int) = nullptr;
  explicit fileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old);
    oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~fileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
  }
  fileSizeLimit(const fileSizeLimit&) = delete;
  fileSizeLimit& operator=(const fileSizeLimit&) = delete;
};

}  // namespace de::testing
