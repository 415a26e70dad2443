#include <unistd.h>

#include <climits>

#include "agent/platform/own_process.h"

namespace de::platform {

const char kProgramSuffix[] = "";

std::string ownProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) return "";
  return std::string(buf, size_t(n));
}

int64_t ownPid() {
  return ::getpid();
}

int64_t parentPid() {
  return ::getppid();
}

bool systemPid(int64_t pid) {
  return pid == 0 || pid == 1 || pid == 4;
}

}  // namespace de::platform
