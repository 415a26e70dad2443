#include "agent/io/log.h"

#include <ctime>

#include "agent/platform/platform.h"

namespace de {

std::string localStamp(int64_t unixSeconds) {
  time_t t = time_t(unixSeconds);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return "";
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(stamp, n);
}

void logf(std::string_view format, std::initializer_list<fmtArg> args) {
  std::string line = localStamp(time(nullptr));
  line.reserve(line.size() + format.size() + 64);
  line += ' ';
  line += fmt(format, args);
  line += '\n';
  platform::writeStdout(line);
}

}  // namespace de
