#include "tools/central/console/console_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "tools/central/statement.h"

namespace de::central {

namespace {

enum queryID {
  kAgents,
  kAgentKey,
  kAgentHealth,
  kAgentIDs,
  kVendors,
  kAlertsAll,
  kAlertsAgent,
  kAlertsVendor,
  kAlertsBoth,
  kCommands,
  kOutcomes,
  kEnrollments,
  kLiveEnrollment,
  kAlertWhole,
  kResultWhole,
  kParamsWhole,
  kSourceWhole,
  kAgentWhole,
  kQueryCount
};

// A page holds the first 4096 characters of each long text and its length
// in bytes; the rest is read only for the page that shows one value whole.
#define DE_ALERT_COLUMNS                                               \
  "id, received, substr(agent_id, 1, 4096), substr(vendor, 1, 4096), " \
  "substr(host, 1, 4096), substr(line, 1, 4096), length(CAST(line AS BLOB)) "

const char* kQueries[kQueryCount] = {
    "SELECT agent_id, host, ip, os, os_name, os_version, arch, distro, version, first_seen, "
    "last_seen, rowid FROM agents WHERE agent_id > ?1 ORDER BY agent_id LIMIT ?2",
    "SELECT key_id, expires, revoked FROM keys INDEXED BY keys_agent WHERE agent_id = ?1 "
    "ORDER BY issued DESC LIMIT 1",
    "SELECT vendor, path, received, clock, started, interval, files, behind_bytes, newest_mtime, "
    "last_data, error, rowid FROM source_health WHERE agent_id = ?1 ORDER BY vendor, path",
    "SELECT agent_id FROM agents ORDER BY agent_id LIMIT ?1",
    // Skips from one vendor to the next through the index instead of reading
    // every alert, as SELECT DISTINCT would.
    "WITH RECURSIVE v(name) AS (SELECT (SELECT MIN(vendor) FROM alerts INDEXED BY alerts_vendor) "
    "UNION ALL SELECT (SELECT MIN(vendor) FROM alerts INDEXED BY alerts_vendor WHERE vendor > "
    "v.name) FROM v WHERE v.name IS NOT NULL LIMIT 100) SELECT name FROM v WHERE name IS NOT NULL",
    "SELECT " DE_ALERT_COLUMNS
    "FROM alerts WHERE id < ?1 "
    "ORDER BY id DESC LIMIT ?2",
    "SELECT " DE_ALERT_COLUMNS
    "FROM alerts INDEXED BY alerts_agent_id "
    "WHERE agent_id = ?3 AND id < ?1 ORDER BY id DESC LIMIT ?2",
    "SELECT " DE_ALERT_COLUMNS
    "FROM alerts INDEXED BY alerts_vendor "
    "WHERE vendor = ?4 AND id < ?1 ORDER BY id DESC LIMIT ?2",
    "SELECT " DE_ALERT_COLUMNS
    "FROM alerts INDEXED BY alerts_agent_vendor "
    "WHERE agent_id = ?3 AND vendor = ?4 AND id < ?1 ORDER BY id DESC LIMIT ?2",
    "SELECT id, agent_id, action, substr(params, 1, 4096), created, origin, enrollment, "
    "EXISTS(SELECT 1 FROM keys INDEXED BY keys_enrollment WHERE keys.enrollment = "
    "commands.enrollment AND expires > ?3), length(CAST(params AS BLOB)) FROM commands "
    "WHERE id < ?1 ORDER BY id DESC LIMIT ?2",
    // One command's outcomes, newest delivery first, below the delivery row
    // ?2: each agent it was handed to, with that agent's latest report. Only
    // a result from the enrollment that was given the command is its
    // outcome; others stay in the table.
    "SELECT d.agent_id, d.delivered, d.rowid, r.received, r.ok, substr(r.result, 1, 4096), "
    "length(CAST(r.result AS BLOB)), r.id FROM deliveries d INDEXED BY deliveries_command "
    "LEFT JOIN reports r ON r.id = (SELECT id FROM reports INDEXED BY reports_command_agent "
    "WHERE command_id = d.command_id AND agent_id = d.agent_id AND delivered = 1 "
    "ORDER BY id DESC LIMIT 1) "
    "WHERE d.command_id = ?1 AND d.rowid < ?2 ORDER BY d.rowid DESC LIMIT ?3",
    // The live enrollments of an agent, oldest first, each with its current
    // key and what the machine said when it enrolled.
    "SELECT k.enrollment, c.key_id, c.expires, c.revoked, e.host, e.ip, e.os_name, "
    "e.os_version, e.version, e.enrolled, e.last_seen FROM "
    "(SELECT DISTINCT enrollment FROM keys INDEXED BY keys_agent WHERE agent_id = ?1 AND "
    "expires > ?2) k JOIN keys c ON c.key_id = (SELECT key_id FROM keys INDEXED BY "
    "keys_enrollment WHERE enrollment = k.enrollment ORDER BY issued DESC, rowid DESC LIMIT 1) "
    "LEFT JOIN enrollments e ON e.enrollment = k.enrollment "
    "ORDER BY (SELECT rowid FROM keys WHERE key_id = k.enrollment) LIMIT ?3",
    "SELECT 1 FROM keys INDEXED BY keys_enrollment WHERE enrollment = ?2 AND agent_id = ?1 AND "
    "expires > ?3 LIMIT 1",
    "SELECT id, received, agent_id, vendor, host, line FROM alerts WHERE id = ?1",
    "SELECT r.id, r.command_id, r.agent_id, r.received, r.ok, r.result FROM reports r "
    "WHERE r.id = ?1",
    "SELECT id, agent_id, action, created, params FROM commands WHERE id = ?1",
    "SELECT agent_id, vendor, path, files, behind_bytes, error FROM source_health "
    "WHERE rowid = ?1",
    "SELECT agent_id, host, ip, os, os_name, os_version, arch, distro, version FROM agents "
    "WHERE rowid = ?1",
};

// An agent id may be enrolled under again and again; a page shows this many.
constexpr int kShownEnrollments = 20;

int64_t wholeNumber(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

struct consoleQueries {
  sqlite3* db = nullptr;
  sqlite3_stmt* st[kQueryCount] = {};
};

void closeQueries(consoleQueries* q) {
  if (!q) return;
  for (auto* p : q->st) sqlite3_finalize(p);
  delete q;
}

namespace {

error queryError(consoleQueries& q, const char* what) {
  return error::of(std::string(what) + ": " + sqlite3_errmsg(q.db));
}

// Steps a query to its end, handing each row to fn.
template <class Fn>
error eachRow(consoleQueries& q, statement& r, const char* what, Fn fn) {
  int rc;
  while ((rc = sqlite3_step(r.st)) == SQLITE_ROW) fn(r);
  if (rc != SQLITE_DONE) return queryError(q, what);
  return {};
}

}  // namespace

error prepareQueries(store& s, consoleQueries*& out) {
  auto* q = new consoleQueries;
  q->db = handle(s);
  for (int i = 0; i < kQueryCount; ++i) {
    if (sqlite3_prepare_v3(q->db, kQueries[i], -1, SQLITE_PREPARE_PERSISTENT, &q->st[i], nullptr) !=
        SQLITE_OK) {
      error e = queryError(*q, "console query");
      closeQueries(q);
      return e;
    }
  }
  out = q;
  return {};
}

error listAgents(consoleQueries& q, std::string_view after, int limit, double now,
                 std::vector<agentView>& out) {
  std::vector<agentView> agents;
  {
    statement r(q.st[kAgents]);
    r.text(1, after).integer(2, limit);
    if (error e = eachRow(q, r, "agents",
                          [&](statement& x) {
                            agentView a;
                            a.agentID = x.str(0);
                            a.host = x.str(1);
                            a.ip = x.str(2);
                            a.os = x.str(3);
                            a.osName = x.str(4);
                            a.osVersion = x.str(5);
                            a.arch = x.str(6);
                            a.distro = x.str(7);
                            a.version = x.str(8);
                            a.firstSeen = x.real(9);
                            a.lastSeen = x.real(10);
                            a.row = x.whole(11);
                            agents.push_back(std::move(a));
                          });
        !e.ok())
      return e;
  }
  for (agentView& a : agents) {
    {
      statement r(q.st[kEnrollments]);
      r.text(1, a.agentID).real(2, now).integer(3, kShownEnrollments);
      if (error e = eachRow(q, r, "enrollments",
                            [&](statement& x) {
                              enrollmentView v;
                              v.enrollment = x.str(0);
                              v.keyID = x.str(1);
                              v.keyExpires = x.whole(2);
                              v.keyRevoked = !x.null(3);
                              v.host = x.str(4);
                              v.ip = x.str(5);
                              v.osName = x.str(6);
                              v.osVersion = x.str(7);
                              v.version = x.str(8);
                              v.enrolled = x.real(9);
                              v.lastSeen = x.real(10);
                              a.enrollments.push_back(std::move(v));
                            });
          !e.ok())
        return e;
    }
    // The key shown for the agent is the one its commands go to; with no
    // live enrollment, its newest key.
    if (!a.enrollments.empty()) {
      a.keyID = a.enrollments.front().keyID;
      a.keyExpires = a.enrollments.front().keyExpires;
      a.keyRevoked = a.enrollments.front().keyRevoked;
    } else {
      statement r(q.st[kAgentKey]);
      r.text(1, a.agentID);
      if (error e = eachRow(q, r, "agent key",
                            [&](statement& x) {
                              a.keyID = x.str(0);
                              a.keyExpires = x.whole(1);
                              a.keyRevoked = !x.null(2);
                            });
          !e.ok())
        return e;
    }
    statement r(q.st[kAgentHealth]);
    r.text(1, a.agentID);
    if (error e = eachRow(q, r, "agent health",
                          [&](statement& x) {
                            sourceHealth h;
                            h.vendor = x.str(0);
                            h.path = x.str(1);
                            h.received = x.real(2);
                            h.clock = x.real(3);
                            h.started = x.real(4);
                            h.interval = x.real(5);
                            h.files = x.str(6);
                            h.behindBytes = x.str(7);
                            h.behind = wholeNumber(h.behindBytes);
                            h.newestMtime = x.real(8);
                            h.lastData = x.real(9);
                            h.error = x.str(10);
                            h.row = x.whole(11);
                            a.sources.push_back(std::move(h));
                          });
        !e.ok())
      return e;
  }
  out = std::move(agents);
  return {};
}

bool liveEnrollment(consoleQueries& q, std::string_view agentID, std::string_view enrollment,
                    double now) {
  statement r(q.st[kLiveEnrollment]);
  r.text(1, agentID).text(2, enrollment).real(3, now);
  return sqlite3_step(r.st) == SQLITE_ROW;
}

error agentIDs(consoleQueries& q, int limit, std::vector<std::string>& out) {
  statement r(q.st[kAgentIDs]);
  r.integer(1, limit);
  return eachRow(q, r, "agent ids", [&](statement& x) { out.push_back(x.str(0)); });
}

error alertVendors(consoleQueries& q, std::vector<std::string>& out) {
  statement r(q.st[kVendors]);
  return eachRow(q, r, "vendors", [&](statement& x) { out.push_back(x.str(0)); });
}

error listAlerts(consoleQueries& q, const alertFilter& f, std::vector<alertRow>& out) {
  queryID which = f.agentID.empty() ? (f.vendor.empty() ? kAlertsAll : kAlertsVendor)
                                    : (f.vendor.empty() ? kAlertsAgent : kAlertsBoth);
  statement r(q.st[which]);
  r.integer(1, f.before > 0 ? f.before : std::numeric_limits<int64_t>::max());
  r.integer(2, f.limit);
  if (!f.agentID.empty()) r.text(3, f.agentID);
  if (!f.vendor.empty()) r.text(4, f.vendor);
  return eachRow(q, r, "alerts", [&](statement& x) {
    out.push_back({x.whole(0), x.real(1), x.str(2), x.str(3), x.str(4), x.str(5), x.whole(6)});
  });
}

// Fills the command's outcomes below the delivery row `below`, at most
// limit, and the cursor for the ones after them.
error listOutcomes(consoleQueries& q, commandView& c, int64_t below, int limit) {
  statement r(q.st[kOutcomes]);
  r.integer(1, c.id).integer(2, below).integer(3, limit + 1);
  int64_t lastShown = 0;
  return eachRow(q, r, "outcomes", [&](statement& x) {
    if (static_cast<int>(c.outcomes.size()) == limit) {
      c.outcomesBefore = lastShown;
      return;
    }
    commandOutcome o;
    o.agentID = x.str(0);
    o.delivered = x.real(1);
    lastShown = x.whole(2);
    if (!x.null(7)) {
      o.reported = true;
      o.reportedAt = x.real(3);
      o.ok = x.whole(4) != 0;
      o.result = x.str(5);
      o.resultBytes = x.whole(6);
      o.reportID = x.whole(7);
    }
    c.outcomes.push_back(std::move(o));
  });
}

// Commands newest first below `before`, without their outcomes.
error readCommands(consoleQueries& q, int64_t before, int limit, double now,
                   std::vector<commandView>& out) {
  statement r(q.st[kCommands]);
  r.integer(1, before).integer(2, limit).real(3, now);
  return eachRow(q, r, "commands", [&](statement& x) {
    commandView c;
    c.id = x.whole(0);
    c.agentID = x.str(1);
    c.action = x.str(2);
    c.params = x.str(3);
    c.created = x.real(4);
    c.paramsBytes = x.whole(8);
    c.origin = x.str(5);
    c.enrollment = x.str(6);
    c.enrollmentLive = x.whole(7) != 0;
    out.push_back(std::move(c));
  });
}

constexpr int64_t kFromNewest = std::numeric_limits<int64_t>::max();

error listCommands(consoleQueries& q, int64_t before, int limit, double now, int outcomesPer,
                   std::vector<commandView>& out) {
  std::vector<commandView> cmds;
  if (error e = readCommands(q, before > 0 ? before : kFromNewest, limit, now, cmds); !e.ok())
    return e;
  // Each command pages its own outcomes: a "*" command to many agents
  // shows its newest ones and leaves none of the other commands out.
  for (commandView& c : cmds) {
    if (error e = listOutcomes(q, c, kFromNewest, outcomesPer); !e.ok()) return e;
  }
  out = std::move(cmds);
  return {};
}

error oneCommand(consoleQueries& q, int64_t id, int64_t outcomesBefore, int outcomesPer, double now,
                 commandView& out, bool& found) {
  std::vector<commandView> cmds;
  found = false;
  if (id <= 0 || id == kFromNewest) return {};
  if (error e = readCommands(q, id + 1, 1, now, cmds); !e.ok()) return e;
  if (cmds.empty() || cmds.front().id != id) return {};
  commandView& c = cmds.front();
  if (error e = listOutcomes(q, c, outcomesBefore > 0 ? outcomesBefore : kFromNewest, outcomesPer);
      !e.ok())
    return e;
  out = std::move(c);
  found = true;
  return {};
}

}  // namespace de::central

namespace de::central {

bool wholeValue(consoleQueries& q, std::string_view kind, int64_t id,
                std::vector<std::pair<std::string, std::string>>& out) {
  queryID which = kind == "alert"    ? kAlertWhole
                  : kind == "result" ? kResultWhole
                  : kind == "params" ? kParamsWhole
                  : kind == "source" ? kSourceWhole
                  : kind == "agent"  ? kAgentWhole
                                     : kQueryCount;
  if (which == kQueryCount) return false;
  statement r(q.st[which]);
  r.integer(1, id);
  if (sqlite3_step(r.st) != SQLITE_ROW) return false;
  for (int i = 0; i < sqlite3_column_count(r.st); ++i)
    out.emplace_back(sqlite3_column_name(r.st, i), r.str(i));
  return true;
}

}  // namespace de::central
