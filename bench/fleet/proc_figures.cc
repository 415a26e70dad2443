#include "bench/fleet/proc_figures.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace de::fleet {

procSample sampleProcess(pid_t pid) {
  procSample s;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t close = text.rfind(')');
  if (close == std::string::npos) return s;
  // The fields after the command name (which may hold spaces); utime and
  // stime are the 14th and 15th of the line; a zombie counts as gone.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  int64_t ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 3 && field == "Z") return s;
    if (i == 14 || i == 15) ticks += std::atoll(field.c_str());
  }
  s.alive = true;
  s.cpuSeconds = double(ticks) / double(sysconf(_SC_CLK_TCK));
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atoll(line.c_str() + 6);
  }
  std::ifstream limits(base + "/limits");
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) s.fdLimit = std::atoll(line.c_str() + 14);
  }
  if (DIR* d = opendir((base + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') s.fds++;
    }
    closedir(d);
  }
  return s;
}

machineSample sampleMachine() {
  machineSample m;
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;
  uint64_t v[10] = {};
  for (int i = 0; i < 10 && stat >> v[i]; i++) m.total += v[i];
  // Guest time is already counted in user and nice.
  m.total -= v[8] + v[9];
  m.idle = v[3] + v[4];
  std::ifstream mem("/proc/meminfo");
  std::string line;
  while (std::getline(mem, line)) {
    if (line.rfind("MemAvailable:", 0) == 0) m.memAvailableKiB = std::atoll(line.c_str() + 13);
  }
  return m;
}

}  // namespace de::fleet
