// The ingest endpoint: stores each alert line of a batch with the agent, the
// vendor and the host it came from, and the health object when one rides
// along. With --count-only it verifies and counts but stores nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/json/value.h"
#include "tools/central/auth.h"
#include "tools/central/central.h"
#include "tools/central/options.h"
#include "tools/central/store.h"

namespace de::central {

struct ingestState {
  uint64_t requests = 0;  // totals since start, for --count-only runs
  uint64_t lines = 0;
  json::document doc;  // reused, so each upload parses into memory already in place
};

outgoing handleIngest(const centralOptions& opts, store& db, credentials& creds,
                      ingestState& ingest, const incoming& in, std::string_view path);

}  // namespace de::central
