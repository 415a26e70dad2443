// The console's reads of the database. Each query walks an index in the
// order it is shown and stops at the page size (keyset paging: the next page
// starts below the last id shown), so a page costs the same however many
// alerts the database holds. INDEXED BY makes a missing index a start-up
// error rather than a silent full scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/error.h"
#include "tools/central/store.h"

namespace de::central {

struct consoleQueries;
void closeQueries(consoleQueries* q);
error prepareQueries(store& s, consoleQueries*& out);

struct sourceHealth {
  std::string vendor, path, error;
  double received = 0, clock = 0, started = 0, interval = 0, newestMtime = 0, lastData = 0;
  std::string files, behindBytes;  // as the agent sent them
  int64_t behind = 0;              // behindBytes as a number, 0 when not one
};

struct agentView {
  std::string agentID, host, ip, os, osName, osVersion, arch, distro, version;
  double firstSeen = 0, lastSeen = 0;
  std::string keyID;  // the newest key issued to the agent; never its secret
  int64_t keyExpires = 0;
  bool keyRevoked = false;
  std::vector<sourceHealth> sources;
};

// Agents in id order after `after`, at most `limit`, each with its key id and
// the latest health of each of its sources.
error listAgents(consoleQueries& q, std::string_view after, int limit, std::vector<agentView>& out);
// Agent ids in order, for the filter and target lists (at most limit).
error agentIDs(consoleQueries& q, int limit, std::vector<std::string>& out);
// The distinct vendors of the stored alerts, one index probe per vendor.
error alertVendors(consoleQueries& q, std::vector<std::string>& out);

struct alertRow {
  int64_t id = 0;
  double received = 0;
  std::string agentID, vendor, host, line;
};
struct alertFilter {
  std::string vendor, agentID;  // empty: any
  int64_t before = 0;           // only ids below this; 0: from the newest
  int limit = 50;
};
error listAlerts(consoleQueries& q, const alertFilter& f, std::vector<alertRow>& out);

// What became of a command on one agent.
struct commandOutcome {
  std::string agentID;
  double delivered = 0;  // 0: not handed out (or the report came unasked)
  bool reported = false;
  bool ok = false;
  double reportedAt = 0;
  std::string result;
};
struct commandView {
  int64_t id = 0;
  std::string agentID, action, params, origin;
  double created = 0;
  std::vector<commandOutcome> outcomes;  // in agent id order
};
// Commands newest first below `before` (0: from the newest), with their
// deliveries and reported outcomes.
error listCommands(consoleQueries& q, int64_t before, int limit, std::vector<commandView>& out);

}  // namespace de::central
