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

// "YYYY-MM-DD HH:MM:SS" in local time, as the log writes it; "-" for 0.
std::string localStamp(int64_t unixSeconds);

}  // namespace de::service
