// The health object an upload carries at most once a minute per source: the
// source's matched files, unread backlog, newest change, last data and last
// read error, and the agent's start time and cycle interval. The figures are
// gathered by whoever knows them; this file decides when a source is due and
// writes the object.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "agent/config/config.h"

namespace de::protocol {

// What one health object reports. Zero and empty values are left out where
// the object makes them optional.
struct healthFigures {
  double interval = 0;      // the agent's cycle interval in seconds
  double started = 0;       // the agent's start, Unix seconds
  double clock = 0;         // now, Unix seconds
  int64_t files = 0;        // paths the source's glob matches
  int64_t behindBytes = 0;  // unread bytes over those files
  int64_t newestMtime = 0;  // newest modification time among them
  double lastData = 0;      // when a complete line was last read
  std::string error;        // the last read failure, "" when none
};

// source key -> Unix seconds of the last health object built for it.
struct healthSchedule {
  std::unordered_map<std::string, double> hsent;
};

// True when the source is due a health object at `now`: none was built for
// its key in the 60 seconds before. The slot is then taken at once, so it is
// used up whatever becomes of the upload that asked. A clock set back counts
// as "too soon" until it passes the last report again by a minute.
bool takeHealthSlot(healthSchedule& schedule, const std::string& srcKey, double now);

// The encoded health object.
std::string encodeHealth(const sourceCfg& src, const healthFigures& f);

}  // namespace de::protocol
