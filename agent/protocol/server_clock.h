// The server's clock as its replies give it (the Date header), against this
// machine's. Signed requests carry this machine's time, and a server refuses
// those outside its window (300 seconds either way by default); a machine
// whose clock is off that far gets nothing through until the clock is set
// right, which only its operator can do. So the agent says so in its log,
// once an hour at most while it lasts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace de::protocol {

// How far the server's time may be from this machine's before it is named
// in the log: the window a server gives signed requests by default.
constexpr int64_t kClockWindow = 300;
// The clock line is written at most once in this many seconds.
constexpr double kClockLogEvery = 3600;

struct serverClock {
  std::optional<double> loggedAt;  // steady seconds of the last clock line; none yet
};

// Unix seconds of an HTTP date in its one current form (IMF-fixdate, as in
// "Sun, 06 Nov 1994 08:49:37 GMT"); none for anything else.
std::optional<int64_t> parseHttpDate(std::string_view text);

// Compares the reply's Date header with `now` (this machine's Unix seconds)
// and logs the clock line when they are more than kClockWindow apart and no
// line was written in the last kClockLogEvery seconds of `steady` (seconds of
// a clock that the wall clock's changes do not move). A missing or unusable
// header says nothing.
void noteServerDate(serverClock& c, std::string_view date, int64_t now, double steady);

}  // namespace de::protocol
