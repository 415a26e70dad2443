// The console's reads of the database. Each query walks an index in the
// order it is shown and stops at the page size (keyset paging: the next page
// starts below the last id shown), so a page costs the same however many
// alerts the database holds. INDEXED BY makes a missing index a start-up
// error rather than a silent full scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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
  int64_t row = 0;                 // its row, for the page that shows it whole
};

// One enrollment under an agent id that still has a live key.
struct enrollmentView {
  std::string enrollment;  // the id of its first key
  std::string keyID;       // its current key
  int64_t keyExpires = 0;
  bool keyRevoked = false;
  std::string host, ip, osName, osVersion, version;
  double enrolled = 0, lastSeen = 0;
};

struct agentView {
  std::string agentID, host, ip, os, osName, osVersion, arch, distro, version;
  double firstSeen = 0, lastSeen = 0;
  int64_t row = 0;    // its row, for the page that shows its facts whole
  std::string keyID;  // the newest key issued to the agent; never its secret
  int64_t keyExpires = 0;
  bool keyRevoked = false;
  // Live enrollments, oldest first: the first gets the agent's commands;
  // more than one is a clash.
  std::vector<enrollmentView> enrollments;
  std::vector<sourceHealth> sources;
};

// Agents in id order after `after`, at most `limit`, each with its key id and
// the latest health of each of its sources.
error listAgents(consoleQueries& q, std::string_view after, int limit, double now,
                 std::vector<agentView>& out);
// Whether the enrollment is a live one of the agent.
bool liveEnrollment(consoleQueries& q, std::string_view agentID, std::string_view enrollment,
                    double now);
// Agent ids in order, for the filter and target lists (at most limit).
error agentIDs(consoleQueries& q, int limit, std::vector<std::string>& out);
// The distinct vendors of the stored alerts, one index probe per vendor.
error alertVendors(consoleQueries& q, std::vector<std::string>& out);

struct alertRow {
  int64_t id = 0;
  double received = 0;
  std::string agentID, vendor, host, line;  // each at most its first 4096 characters
  int64_t lineBytes = 0;                    // the whole line's length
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
  std::string result;  // at most its first 4096 characters
  int64_t resultBytes = 0;
  int64_t reportID = 0;
};
struct commandView {
  int64_t id = 0;
  std::string agentID, action, params, origin;
  int64_t paramsBytes = 0;  // the whole params' length; params holds its start
  std::string enrollment;   // the enrollment it is bound to, or empty
  bool enrollmentLive = false;
  double created = 0;
  std::vector<commandOutcome> outcomes;  // newest delivery first
  int64_t outcomesBefore = 0;            // where its next page of outcomes starts; 0: none left
};
// Commands newest first below `before` (0: from the newest), each with its
// newest outcomes (deliveries and what was reported), at most outcomesPer.
error listCommands(consoleQueries& q, int64_t before, int limit, double now, int outcomesPer,
                   std::vector<commandView>& out);
// The command `id` with its outcomes below the cursor outcomesBefore (0: from
// the newest), at most outcomesPer: the page that walks one command's
// outcomes. found is false when there is no such command.
error oneCommand(consoleQueries& q, int64_t id, int64_t outcomesBefore, int outcomesPer, double now,
                 commandView& out, bool& found);

// One stored value whole, for the page that shows it: kind "alert" (an alert
// id), "result" (a report id), "params" (a command id), "source" (a source
// health row) or "agent" (an agent's row). Fills the row's
// columns, name and text; false when there is no such row.
bool wholeValue(consoleQueries& q, std::string_view kind, int64_t id,
                std::vector<std::pair<std::string, std::string>>& out);

}  // namespace de::central
