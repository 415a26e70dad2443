// The ingest upload: one batch of alert lines from one source to the server.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/common/error.h"
#include "agent/runtime/agent.h"

namespace de {

struct postResult {
  int64_t accepted;
  error err;
};

// Delivers lines (empty for a heartbeat, sent as null). The lines are encoded
// before it returns, so they may point into a buffer the caller reuses.
postResult post(agent& a, const sourceCfg& src, const std::vector<std::string_view>& lines);

}  // namespace de
