// Reading the service's log for the status command: the host's own lines
// (starts, ends, restarts) and the agent's lines about uploads and failures,
// from logs\agent.log and, as far as the last hour needs, the rotated
// agent.log.1 and on. Each file is read up to a cap (its newest part when
// larger), never waited on, never changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/service-host/status_report.h"

namespace de::service {

// The most read of one log file: its newest bytes when it is larger (a log
// whose rotation keeps failing grows past the host's 10 MiB).
inline constexpr int64_t kStatusLogRead = int64_t(16) << 20;
// The window that restarts are counted in.
inline constexpr int64_t kRestartWindow = 60 * 60;

// The Unix time of a line's "YYYY-MM-DD HH:MM:SS " local-time stamp, or 0
// when the line does not start with one.
int64_t lineTime(std::string_view line);

// Adds what one file's text says to facts. Facts already there come from a
// newer file and win over this file's.
void scanLogText(std::string_view text, int64_t now, logFacts& facts);

// Reads the live log and the rotated ones the hour needs; a file that is
// there and cannot be read is named in facts.problems.
logFacts readServiceLog(const std::string& livePath, int64_t now);

}  // namespace de::service
