// What a source's files owe: the figures the health report carries about
// them, measured against the read state.
#pragma once

#include <cstdint>

#include "agent/collection/read_state.h"
#include "agent/config/config.h"

namespace de::collection {

struct backlog {
  int64_t files = 0;   // paths the source's glob matches, whatever they are
  int64_t behind = 0;  // unread bytes over the matched regular files
  int64_t newest = 0;  // newest modification time among them, Unix seconds
};

// Globs the source's files again and compares each with its read offset.
backlog measureBacklog(const readState& reads, const sourceCfg& src);

}  // namespace de::collection
