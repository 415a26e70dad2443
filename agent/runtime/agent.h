// The `agent` record: the parts of agent mode, each owned here for the life
// of the process, and the cycle that passes each operation the parts it
// needs. This is the one place that knows them all. One thread owns the
// record; nothing here is locked.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/actions/outcome.h"
#include "agent/collection/read_state.h"
#include "agent/collection/tail.h"
#include "agent/config/config.h"
#include "agent/protocol/exchange.h"
#include "agent/protocol/health.h"
#include "agent/protocol/key_store.h"
#include "agent/runtime/contact_file.h"

namespace de::runtime {

struct agent {
  config cfg;                           // the finished configuration
  protocol::centralLink link;           // server address, identity, HTTP client
  protocol::keyStore keys;              // keys.json and the legacy tokens
  protocol::healthSchedule health;      // when each source last reported health
  collection::readState reads;          // state.json and the first-pass flags
  collection::sourceActivity activity;  // last data and last read failure per source
  actions::actionSettings actions;      // enforcement and the state folder
  double started = 0;                   // whole Unix seconds at construction
  contactFile contact;                  // contact.json: how the last exchanges went
  // Reading buffers of the collection passes, kept from cycle to cycle only
  // while some file is behind (a pass stopped at the chunk limit).
  std::shared_ptr<collection::passBuffers> pass;
  // When the working set was last trimmed; unset before the first time.
  std::chrono::steady_clock::time_point trimmed{};
};

// Builds the parts from a finished configuration (vendors and filters filled
// in) and loads keys.json and state.json.
std::unique_ptr<agent> newAgent(config cfg);
// Writes the banner and runs cycles; returns after the first when once is set.
void loop(agent& a, bool once);
// One cycle: every source collected in order, one command round, memory released.
void tick(agent& a);

// The health object for the source's next upload, or nothing when the
// source reported less than a minute before `now`.
std::optional<std::string> healthFor(agent& a, const sourceCfg& src, double now);

// One batch of the source's lines (none: a heartbeat) to the server, with
// the health object when one is due.
error deliver(agent& a, const sourceCfg& src, const std::vector<std::string_view>& lines);

}  // namespace de::runtime
