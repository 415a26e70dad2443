// The status report as text for an administrator (Portuguese, as the host's
// other messages) and as one JSON object for scripts. Text from files and
// the log is escaped for the console; neither form holds a secret.
#pragma once

#include <cstdint>
#include <string>

#include "agent/service-host/status_report.h"

namespace de::service {

std::string renderStatusText(const statusReport& r);
std::string renderStatusJson(const statusReport& r);

// How long ago, in the unit a reader takes in at a glance: "45 s", "12 min",
// "5 h", "3 dia(s)" (whole units, rounded down).
std::string ageText(int64_t seconds);

// "YYYY-MM-DD HH:MM:SS" in local time, as the log writes it; "-" for 0.
std::string shownStamp(int64_t unixSeconds);

}  // namespace de::service
