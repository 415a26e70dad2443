// Keeping the agent's resident set small between cycles: the heap hands
// freed memory back, and the working set is trimmed the way Windows trims a
// process's working set, down to the pages the next cycle touches again.
#include <malloc.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/platform/platform.h"

namespace de::platform {

namespace {

struct span {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// Read-only file mappings (program and library code, constant data) that
// hold no private copies of their pages. Their pages are clean copies of the
// file: dropping them loses nothing, and a later touch maps them back from
// the page cache. Mappings with private copies (relocated data) are skipped.
std::vector<span> cleanFileMappings() {
  std::vector<span> out;
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (!f) return out;
  char line[512];
  span cur;
  bool candidate = false;
  while (std::fgets(line, sizeof line, f)) {
    uintptr_t a, b;
    char perms[8];
    unsigned long long inode = 0;
    int n = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %*s %*s %llu %n", &a, &b, perms, &inode,
                    &n) >= 4 &&
        std::strlen(perms) == 4) {
      cur = {a, b};
      candidate = inode != 0 && perms[1] != 'w' && perms[3] == 'p';
      continue;
    }
    if (candidate && std::strncmp(line, "Anonymous:", 10) == 0) {
      unsigned long kb = 1;
      std::sscanf(line + 10, "%lu", &kb);
      if (kb == 0) out.push_back(cur);
      candidate = false;
    }
  }
  std::fclose(f);
  return out;
}

}  // namespace

void tuneMemory() {
  // Few arenas keep the resident set close to the live data. Within a cycle
  // the heap keeps what it has grown to (returning an upload's buffers to the
  // system after every batch only to fault them back in costs more than the
  // upload itself); releaseMemory at the end of each cycle hands it back.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TOP_PAD, 64 * 1024);
}

void releaseMemory() {
  malloc_trim(0);
}

void trimWorkingSet() {
  for (const span& m : cleanFileMappings()) {
    ::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED);
  }
}

}  // namespace de::platform
