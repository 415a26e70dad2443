// Tailing a source's alert files: one collection pass per cycle.
#pragma once

#include <cstdint>
#include <string>

#include "agent/common/error.h"
#include "agent/runtime/agent.h"

namespace de {

// One pass over one source: new complete lines delivered in batches of 500,
// offsets moved and state.json written only after every batch was accepted.
void collect(agent& a, sourceCfg& src);

// SHA-1 of the first min(size, 256) bytes as 40 hex digits, "" when empty/unreadable.
std::string headSig(const std::string& path, int64_t size);

}  // namespace de
