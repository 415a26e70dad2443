// The command queue's inputs: a JSON list of approved commands, dropped as a
// file into the watched folder or posted to the loopback-only admin endpoint.
//
//   [{"agent_id":"win-1a2b","action":"kill_process","params":{"pid":4321}}, ...]
//
// "agent_id" names one agent or "*" for every agent; "params" is an object
// (absent or null reads as {}). A single object is taken as a list of one.
// A list with any bad element is refused whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/common/error.h"
#include "tools/central/store.h"

namespace de::central {

struct server;

// Largest params object accepted, in bytes of JSON; keeps every command
// small enough to fit in one commands reply.
constexpr size_t kMaxParamsBytes = 256 * 1024;

error parseCommandList(std::string_view text, std::vector<newCommand>& out);

// One pass over the queue folder: each "*.json" file is parsed and queued,
// then renamed to "*.json.done"; a file that does not parse is renamed to
// "*.json.bad", unless it changed within the last two seconds (it may still
// be being written). Files are taken in name order.
void scanQueueDir(server& c);

}  // namespace de::central
