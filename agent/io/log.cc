#include "agent/io/log.h"

#include <ctime>

#include "agent/platform/platform.h"

namespace de {

void logf(std::string_view format, std::initializer_list<fmtArg> args) {
  std::string line;
  line.reserve(format.size() + 64);
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
  line.append(stamp, n);
  line += fmt(format, args);
  line += '\n';
  platform::writeStdout(line);
}

}  // namespace de
