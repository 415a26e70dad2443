// Unix time, the one way every part reads it: the agent keeps and sends whole
// seconds (as a double in its records, as an integer in signatures and
// outcomes); the server's request log wants fractions.
#pragma once

#include <chrono>
#include <cstdint>

namespace de {

inline int64_t unixSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

inline double unixNow() {
  return double(unixSeconds());
}

inline double unixPrecise() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace de
