// The log: one timestamped line per call, written to standard output in one
// write so that concurrent writers (the relay) never interleave.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "agent/common/text.h"

namespace de {

// "YYYY-MM-DD HH:MM:SS" in local time, as every log line starts; "" when
// the time cannot be converted.
std::string localStamp(int64_t unixSeconds);

// "YYYY-MM-DD HH:MM:SS message\n" in local time.
void logf(std::string_view format, std::initializer_list<fmtArg> args = {});

}  // namespace de
