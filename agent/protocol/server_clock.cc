#include "agent/protocol/server_clock.h"

#include <array>

#include "agent/io/log.h"

namespace de::protocol {

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool digits(std::string_view s, size_t at, size_t n, int64_t& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<int64_t> parseHttpDate(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t[19] != ':' || t[22] != ':' || t.substr(25) != " GMT")
    return std::nullopt;
  bool dayName = false;
  for (std::string_view d : kDays) dayName |= t.substr(0, 3) == d;
  int64_t month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (t.substr(8, 3) == kMonths[i]) month = int64_t(i) + 1;
  int64_t day, year, hour, minute, second;
  if (!dayName || month == 0 || !digits(t, 5, 2, day) || !digits(t, 12, 4, year) ||
      !digits(t, 17, 2, hour) || !digits(t, 20, 2, minute) || !digits(t, 23, 2, second))
    return std::nullopt;
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

void noteServerDate(serverClock& c, std::string_view date, int64_t now, double steady) {
  if (date.empty()) return;
  std::optional<int64_t> server = parseHttpDate(date);
  if (!server) return;
  int64_t ahead = *server - now;  // how far the server is ahead of this machine
  int64_t apart = ahead < 0 ? -ahead : ahead;
  if (apart <= kClockWindow) return;
  if (c.loggedAt && steady - *c.loggedAt < kClockLogEvery) return;
  c.loggedAt = steady;
  logf(
      "[!] relógio: o do servidor difere do deste computador em %d s (este está %s); "
      "pedidos assinados com mais de %d s de diferença são recusados: acerte a hora deste "
      "computador",
      {apart, ahead > 0 ? "atrasado" : "adiantado", kClockWindow});
}

}  // namespace de::protocol
