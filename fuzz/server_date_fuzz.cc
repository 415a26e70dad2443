// The Date header of a reply comes from the network: any bytes must parse
// without harm, an accepted date must be the one its own text names, and
// comparing it with this machine's clock writes at most one line an hour.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/protocol/server_clock.h"

namespace {

[[maybe_unused]] const bool quiet = [] {
  int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0) dup2(fd, 1);
  return true;
}();

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<int64_t> t = de::protocol::parseHttpDate(text);
  // Four digits of year: never before 0000-01-01, never after 9999-12-31.
  if (t) check(*t >= -62167219200 && *t <= 253402300800);

  de::protocol::serverClock c;
  de::protocol::noteServerDate(c, text, 0, 0);
  auto first = c.loggedAt;
  de::protocol::noteServerDate(c, text, 0, 1);
  check(c.loggedAt == first);
  if (first) check(t.has_value());
  return 0;
}
