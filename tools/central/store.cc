#include "tools/central/store.h"

#include <sqlite3.h>

#include "tools/central/statement.h"

namespace de::central {

namespace {

const char* kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS agents(
  agent_id TEXT PRIMARY KEY, token_id TEXT, host TEXT, ip TEXT, os TEXT, os_name TEXT,
  os_version TEXT, arch TEXT, distro TEXT, version TEXT, first_seen REAL, last_seen REAL);
CREATE TABLE IF NOT EXISTS keys(
  key_id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, token_id TEXT,
  issued INTEGER NOT NULL, expires INTEGER NOT NULL, revoked INTEGER, enrollment TEXT);
CREATE TABLE IF NOT EXISTS uploads(
  id INTEGER PRIMARY KEY, received REAL, agent_id TEXT, key_id TEXT, vendor TEXT, host TEXT,
  lines INTEGER, health TEXT);
CREATE TABLE IF NOT EXISTS alerts(
  id INTEGER PRIMARY KEY, upload_id INTEGER, received REAL, agent_id TEXT, vendor TEXT,
  host TEXT, line TEXT);
CREATE INDEX IF NOT EXISTS alerts_agent ON alerts(agent_id, received);
CREATE TABLE IF NOT EXISTS commands(
  id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT NOT NULL, action TEXT NOT NULL,
  params TEXT NOT NULL, created REAL, origin TEXT, enrollment TEXT);
CREATE INDEX IF NOT EXISTS commands_agent ON commands(agent_id, id);
CREATE TABLE IF NOT EXISTS deliveries(
  command_id INTEGER NOT NULL, agent_id TEXT NOT NULL, delivered REAL, enrollment TEXT,
  PRIMARY KEY(command_id, agent_id));
CREATE TABLE IF NOT EXISTS reports(
  id INTEGER PRIMARY KEY, received REAL, agent_id TEXT, key_id TEXT, command_id INTEGER,
  ok INTEGER, result TEXT, delivered INTEGER);
CREATE TABLE IF NOT EXISTS source_health(
  agent_id TEXT NOT NULL, vendor TEXT NOT NULL, path TEXT NOT NULL, received REAL, clock REAL,
  started REAL, interval REAL, files INTEGER, behind_bytes INTEGER, newest_mtime REAL,
  last_data REAL, error TEXT, PRIMARY KEY(agent_id, vendor, path));
CREATE INDEX IF NOT EXISTS alerts_agent_id ON alerts(agent_id, id);
CREATE INDEX IF NOT EXISTS alerts_vendor ON alerts(vendor, id);
CREATE INDEX IF NOT EXISTS alerts_agent_vendor ON alerts(agent_id, vendor, id);
CREATE INDEX IF NOT EXISTS reports_command ON reports(command_id, id);
CREATE INDEX IF NOT EXISTS reports_command_agent ON reports(command_id, agent_id, id);
CREATE INDEX IF NOT EXISTS deliveries_command ON deliveries(command_id);
CREATE INDEX IF NOT EXISTS keys_agent ON keys(agent_id, issued);
CREATE TABLE IF NOT EXISTS enrollments(
  enrollment TEXT PRIMARY KEY, agent_id TEXT NOT NULL, token_id TEXT, host TEXT, ip TEXT,
  os TEXT, os_name TEXT, os_version TEXT, arch TEXT, distro TEXT, version TEXT, enrolled REAL,
  last_seen REAL);
)sql";

// Columns added after the first release; a database from before gets them at
// its first start, before any statement that names them is prepared.
const char* const kAddedColumns[][2] = {
    {"keys", "enrollment TEXT"},
    {"commands", "enrollment TEXT"},
    {"deliveries", "enrollment TEXT"},
};

// Schema versions, kept in PRAGMA user_version. Version 1 added
// source_health; a database from before it gets the table filled from the
// health objects its uploads already hold. Version 2 keeps enrollments
// apart; each key of an older database counts as an enrollment of its own.
constexpr int kSchemaVersion = 2;

// What one health object may add: its first sources, each text cut, and no
// new sources for an agent that already has this many.
constexpr int kHealthSourcesPerUpload = 32;
constexpr int kHealthSourcesPerAgent = 64;
constexpr int kHealthTextChars = 1024;

enum stmtID {
  kBegin,
  kCommit,
  kRollback,
  kInsertKey,
  kFindKey,
  kRevokeKey,
  kSaveAgent,
  kInsertUpload,
  kInsertAlert,
  kInsertCommand,
  kPendingCommands,
  kInsertDelivery,
  kInsertReport,
  kSaveHealth,
  kTouchAgent,
  kRegularEnrollment,
  kSaveEnrollment,
  kTouchEnrollment,
  kStmtCount
};

const char* kStatements[kStmtCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "INSERT INTO keys(key_id, agent_id, token_id, issued, expires, enrollment) "
    "VALUES(?1, ?2, ?3, ?4, ?5, COALESCE(NULLIF(?6, ''), ?1))",
    "SELECT agent_id, token_id, issued, expires, COALESCE(enrollment, key_id) FROM keys "
    "WHERE key_id = ?1",
    "UPDATE keys SET revoked = COALESCE(revoked, ?2), expires = MIN(expires, ?3) "
    "WHERE key_id = ?1",
    "INSERT INTO agents(agent_id, token_id, host, ip, os, os_name, os_version, arch, distro, "
    "version, first_seen, last_seen) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11) "
    "ON CONFLICT(agent_id) DO UPDATE SET "
    "token_id = COALESCE(NULLIF(excluded.token_id, ''), token_id), "
    "host = COALESCE(NULLIF(excluded.host, ''), host), "
    "ip = COALESCE(NULLIF(excluded.ip, ''), ip), "
    "os = COALESCE(NULLIF(excluded.os, ''), os), "
    "os_name = COALESCE(NULLIF(excluded.os_name, ''), os_name), "
    "os_version = COALESCE(NULLIF(excluded.os_version, ''), os_version), "
    "arch = COALESCE(NULLIF(excluded.arch, ''), arch), "
    "distro = COALESCE(NULLIF(excluded.distro, ''), distro), "
    "version = COALESCE(NULLIF(excluded.version, ''), version), "
    "last_seen = excluded.last_seen",
    "INSERT INTO uploads(received, agent_id, key_id, vendor, host, lines, health) "
    "VALUES(?1, ?2, NULLIF(?3, ''), ?4, ?5, ?6, NULLIF(?7, ''))",
    "INSERT INTO alerts(upload_id, received, agent_id, vendor, host, line) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    // A command for one agent is bound to the enrollment its commands went to
    // when it was approved (?6 names one instead).
    "INSERT INTO commands(agent_id, action, params, created, origin, enrollment) "
    "VALUES(?1, ?2, ?3, ?4, ?5, COALESCE(NULLIF(?6, ''), CASE WHEN ?1 = '*' THEN NULL ELSE "
    "(SELECT k.enrollment FROM keys k INDEXED BY keys_agent WHERE k.agent_id = ?1 AND "
    "k.expires > ?4 ORDER BY (SELECT rowid FROM keys WHERE key_id = k.enrollment) LIMIT 1) "
    "END))",
    // ?3 the asking enrollment, ?4 whether it is the agent's regular one.
    "SELECT c.id, c.action, c.params FROM commands c "
    "WHERE ((?4 AND (c.agent_id = ?1 OR c.agent_id = '*') AND "
    "(c.enrollment IS NULL OR c.enrollment = ?3)) OR (c.agent_id = ?1 AND c.enrollment = ?3)) "
    "AND NOT EXISTS "
    "(SELECT 1 FROM deliveries d WHERE d.command_id = c.id AND d.agent_id = ?1) "
    "ORDER BY c.id LIMIT ?2",
    "INSERT OR IGNORE INTO deliveries(command_id, agent_id, delivered, enrollment) "
    "VALUES(?1, ?2, ?3, ?4)",
    // A result counts as delivered only from the enrollment that was given
    // the command.
    "INSERT INTO reports(received, agent_id, key_id, command_id, ok, result, delivered) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, "
    "EXISTS(SELECT 1 FROM deliveries WHERE command_id = ?4 AND agent_id = ?2 AND "
    "COALESCE(enrollment, ?7) = ?7))",
    // The latest health of each source, taken apart from an upload's health
    // object (?3), so the console reads one row per source instead of
    // searching the uploads.
    "INSERT INTO source_health(agent_id, vendor, path, received, clock, started, interval, files, "
    "behind_bytes, newest_mtime, last_data, error) SELECT ?1, "
    "substr(COALESCE(json_extract(s.value, '$.vendor'), ''), 1, ?4), "
    "substr(COALESCE(json_extract(s.value, '$.path'), ''), 1, ?4), ?2, "
    "(json_extract(?3, '$.clock') + 0), (json_extract(?3, '$.agent.started') + 0), "
    "(json_extract(?3, '$.agent.interval') + 0), substr(json_extract(s.value, '$.files'), 1, 64), "
    "substr(json_extract(s.value, '$.behind_bytes'), 1, 64), "
    "(json_extract(s.value, '$.newest_mtime') + 0), (json_extract(s.value, '$.last_data') + 0), "
    "substr(json_extract(s.value, '$.error'), 1, ?4) "
    "FROM json_each(?3, '$.sources') s "
    "WHERE s.type = 'object' AND json_type(?3, '$.sources') = 'array' AND s.key < ?5 AND "
    "(EXISTS(SELECT 1 FROM source_health h WHERE h.agent_id = ?1 AND "
    "h.vendor = substr(COALESCE(json_extract(s.value, '$.vendor'), ''), 1, ?4) AND "
    "h.path = substr(COALESCE(json_extract(s.value, '$.path'), ''), 1, ?4)) OR "
    "s.key < ?6 - (SELECT count(*) FROM source_health h WHERE h.agent_id = ?1)) "
    "ON CONFLICT(agent_id, vendor, path) DO UPDATE SET received = excluded.received, "
    "clock = excluded.clock, started = excluded.started, interval = excluded.interval, "
    "files = excluded.files, behind_bytes = excluded.behind_bytes, "
    "newest_mtime = excluded.newest_mtime, last_data = excluded.last_data, error = excluded.error",
    "UPDATE agents SET last_seen = MAX(COALESCE(last_seen, 0), ?2) WHERE agent_id = ?1",
    // The enrollment that an agent's commands go to: the oldest one that
    // still has a live key. A later enrollment under the same agent id while
    // it lives is a clash (an agent that lost its keys, or someone else using
    // its id) and gets only the commands approved for it by name. Enrollments
    // are ordered by the row of their first key. ?1 agent, ?2 enrollment,
    // ?3 now.
    "SELECT NOT EXISTS(SELECT 1 FROM keys o INDEXED BY keys_agent WHERE o.agent_id = ?1 AND "
    "o.enrollment != ?2 AND o.expires > ?3 AND "
    "(SELECT rowid FROM keys WHERE key_id = o.enrollment) < "
    "(SELECT rowid FROM keys WHERE key_id = ?2))",
    "INSERT OR REPLACE INTO enrollments(enrollment, agent_id, token_id, host, ip, os, os_name, "
    "os_version, arch, distro, version, enrolled, last_seen) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
    "UPDATE enrollments SET last_seen = MAX(COALESCE(last_seen, 0), ?2) WHERE enrollment = ?1",
};

}  // namespace

struct store {
  sqlite3* db = nullptr;
  sqlite3_stmt* st[kStmtCount] = {};
};

void storeDeleter::operator()(store* s) const {
  for (auto* p : s->st) sqlite3_finalize(p);
  sqlite3_close(s->db);
  delete s;
}

namespace {

error dbError(store& s, const char* what) {
  return error::of(std::string(what) + ": " + sqlite3_errmsg(s.db));
}

// Runs fn inside a transaction; rolls back when it fails.
template <class Fn>
error transaction(store& s, Fn fn) {
  if (statement(s.st[kBegin]).step() != SQLITE_DONE) return dbError(s, "begin");
  error e = fn();
  if (!e.ok()) {
    statement(s.st[kRollback]).step();
    return e;
  }
  if (statement(s.st[kCommit]).step() != SQLITE_DONE) {
    error c = dbError(s, "commit");
    statement(s.st[kRollback]).step();
    return c;
  }
  return {};
}

error setVersion(store& s) {
  std::string set = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (sqlite3_exec(s.db, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return dbError(s, "schema version");
  return {};
}

int schemaVersion(store& s) {
  sqlite3_stmt* q = nullptr;
  int v = 0;
  if (sqlite3_prepare_v2(s.db, "PRAGMA user_version", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW)
    v = sqlite3_column_int(q, 0);
  sqlite3_finalize(q);
  return v;
}

bool hasColumn(store& s, const char* table, std::string_view column) {
  sqlite3_stmt* q = nullptr;
  std::string sql = std::string("PRAGMA table_info(") + table + ")";
  bool found = false;
  if (sqlite3_prepare_v2(s.db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK) {
    while (sqlite3_step(q) == SQLITE_ROW) {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
      found |= p && column == p;
    }
  }
  sqlite3_finalize(q);
  return found;
}

// Adds the columns an older database lacks; the statements name them.
error addColumns(store& s) {
  for (auto [table, column] : kAddedColumns) {
    std::string_view def(column);
    if (hasColumn(s, table, def.substr(0, def.find(' ')))) continue;
    std::string sql = std::string("ALTER TABLE ") + table + " ADD COLUMN " + column;
    if (sqlite3_exec(s.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return dbError(s, "add column");
  }
  return {};
}

// Brings a database made by an older server up to this one's schema. The
// tables and indexes themselves are made by kSchema; what is left is data.
error upgrade(store& s) {
  int version = schemaVersion(s);
  if (version >= kSchemaVersion) return {};
  return transaction(s, [&]() -> error {
    if (sqlite3_exec(s.db, "UPDATE keys SET enrollment = key_id WHERE enrollment IS NULL", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
      return dbError(s, "old keys");
    if (version >= 1) return setVersion(s);
    sqlite3_stmt* q = nullptr;
    const char* sql =
        "SELECT agent_id, received, health FROM uploads "
        "WHERE health IS NOT NULL AND agent_id IS NOT NULL ORDER BY id";
    if (sqlite3_prepare_v2(s.db, sql, -1, &q, nullptr) != SQLITE_OK)
      return dbError(s, "read old health");
    while (sqlite3_step(q) == SQLITE_ROW) {
      statement h(s.st[kSaveHealth]);
      auto col = [&](int i) {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(q, i));
        return std::string_view(p ? p : "", p ? sqlite3_column_bytes(q, i) : 0);
      };
      h.text(1, col(0)).real(2, sqlite3_column_double(q, 1)).text(3, col(2));
      h.integer(4, kHealthTextChars).integer(5, kHealthSourcesPerUpload);
      h.integer(6, kHealthSourcesPerAgent);
      // A health text this server did not write and cannot read is skipped.
      h.step();
    }
    sqlite3_finalize(q);
    return setVersion(s);
  });
}

}  // namespace

sqlite3* handle(store& s) {
  return s.db;
}

error openStore(const std::string& path, storePtr& out) {
  storePtr s(new store);
  if (sqlite3_open_v2(path.c_str(), &s->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK)
    return dbError(*s, "open");
  // The operator's sqlite3 shell may hold the database for a moment.
  sqlite3_busy_timeout(s->db, 5000);
  char* msg = nullptr;
  if (sqlite3_exec(s->db, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
    error e = error::of(std::string("schema: ") + (msg ? msg : "?"));
    sqlite3_free(msg);
    return e;
  }
  if (error e = addColumns(*s); !e.ok()) return e;
  if (sqlite3_exec(s->db, "CREATE INDEX IF NOT EXISTS keys_enrollment ON keys(enrollment, issued)",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    return dbError(*s, "index");
  for (int i = 0; i < kStmtCount; ++i) {
    if (sqlite3_prepare_v3(s->db, kStatements[i], -1, SQLITE_PREPARE_PERSISTENT, &s->st[i],
                           nullptr) != SQLITE_OK)
      return dbError(*s, "prepare");
  }
  if (error e = upgrade(*s); !e.ok()) return e;
  out = std::move(s);
  return {};
}

namespace {

error insertKey(store& s, const keyRow& k) {
  statement q(s.st[kInsertKey]);
  q.text(1, k.keyID).text(2, k.agentID).text(3, k.tokenID).integer(4, k.issued);
  q.integer(5, k.expires).text(6, k.enrollment);
  if (q.step() != SQLITE_DONE) return dbError(s, "insert key");
  return {};
}

error revokeKey(store& s, std::string_view keyID, int64_t at, int64_t until) {
  statement q(s.st[kRevokeKey]);
  q.text(1, keyID).integer(2, at).integer(3, until);
  if (q.step() != SQLITE_DONE) return dbError(s, "revoke key");
  return {};
}

error saveEnrollment(store& s, std::string_view enrollment, const agentInfo& a, double now) {
  statement q(s.st[kSaveEnrollment]);
  q.text(1, enrollment).text(2, a.agentID).text(3, a.tokenID).text(4, a.host).text(5, a.ip);
  q.text(6, a.os).text(7, a.osName).text(8, a.osVersion).text(9, a.arch).text(10, a.distro);
  q.text(11, a.version).real(12, now);
  if (q.step() != SQLITE_DONE) return dbError(s, "save enrollment");
  return {};
}

error touchEnrollment(store& s, std::string_view enrollment, double now) {
  statement q(s.st[kTouchEnrollment]);
  q.text(1, enrollment).real(2, now);
  if (q.step() != SQLITE_DONE) return dbError(s, "touch enrollment");
  return {};
}

error touchAgent(store& s, std::string_view agentID, double now) {
  statement q(s.st[kTouchAgent]);
  q.text(1, agentID).real(2, now);
  if (q.step() != SQLITE_DONE) return dbError(s, "touch agent");
  return {};
}

}  // namespace

bool findKey(store& s, std::string_view keyID, keyRow& out) {
  statement q(s.st[kFindKey]);
  q.text(1, keyID);
  if (q.step() != SQLITE_ROW) return false;
  out.keyID = std::string(keyID);
  out.agentID = q.str(0);
  out.tokenID = q.str(1);
  out.issued = sqlite3_column_int64(q.st, 2);
  out.expires = sqlite3_column_int64(q.st, 3);
  out.enrollment = q.str(4);
  return true;
}

error saveAgent(store& s, const agentInfo& a, double now) {
  statement q(s.st[kSaveAgent]);
  q.text(1, a.agentID).text(2, a.tokenID).text(3, a.host).text(4, a.ip).text(5, a.os);
  q.text(6, a.osName).text(7, a.osVersion).text(8, a.arch).text(9, a.distro);
  q.text(10, a.version).real(11, now);
  if (q.step() != SQLITE_DONE) return dbError(s, "save agent");
  return {};
}

error saveUpload(store& s, const agentInfo* a, const upload& u) {
  // One transaction for the agent's row, its enrollment and the upload: every
  // commit costs a WAL frame write and a lock round of its own, paid per request.
  return transaction(s, [&]() -> error {
    if (a) {
      if (error e = saveAgent(s, *a, u.received); !e.ok()) return e;
    }
    if (!u.enrollment.empty()) {
      if (error e = touchEnrollment(s, u.enrollment, u.received); !e.ok()) return e;
    }
    int64_t uploadID = 0;
    {
      statement q(s.st[kInsertUpload]);
      q.real(1, u.received).text(2, u.agentID).text(3, u.keyID).text(4, u.vendor);
      q.text(5, u.host).integer(6, static_cast<int64_t>(u.lines.size())).text(7, u.health);
      if (q.step() != SQLITE_DONE) return dbError(s, "insert upload");
      uploadID = sqlite3_last_insert_rowid(s.db);
    }
    for (std::string_view line : u.lines) {
      statement q(s.st[kInsertAlert]);
      q.integer(1, uploadID).real(2, u.received).text(3, u.agentID).text(4, u.vendor);
      q.text(5, u.host).text(6, line);
      if (q.step() != SQLITE_DONE) return dbError(s, "insert alert");
    }
    if (!u.health.empty() && u.latestHealth) {
      statement q(s.st[kSaveHealth]);
      q.text(1, u.agentID).real(2, u.received).text(3, u.health);
      q.integer(4, kHealthTextChars).integer(5, kHealthSourcesPerUpload);
      q.integer(6, kHealthSourcesPerAgent);
      if (q.step() != SQLITE_DONE) return dbError(s, "save health");
    }
    return {};
  });
}

error queueCommands(store& s, const std::vector<newCommand>& cmds, std::string_view origin,
                    double now, std::vector<int64_t>& ids) {
  std::vector<int64_t> made;
  error e = transaction(s, [&]() -> error {
    for (const newCommand& c : cmds) {
      statement q(s.st[kInsertCommand]);
      q.text(1, c.agentID).text(2, c.action).text(3, c.params).real(4, now).text(5, origin);
      q.text(6, c.enrollment);
      if (q.step() != SQLITE_DONE) return dbError(s, "insert command");
      made.push_back(sqlite3_last_insert_rowid(s.db));
    }
    return {};
  });
  if (e.ok()) ids = std::move(made);
  return e;
}

bool regularEnrollment(store& s, const keyRow& key, double now) {
  statement q(s.st[kRegularEnrollment]);
  q.text(1, key.agentID).text(2, key.enrollment).real(3, now);
  return q.step() == SQLITE_ROW && sqlite3_column_int(q.st, 0) != 0;
}

error saveEnrolledKey(store& s, const keyRow& key, const agentInfo& a, double now, bool& clash) {
  bool clashed = false;
  error e = transaction(s, [&]() -> error {
    if (error e = insertKey(s, key); !e.ok()) return e;
    if (error e = saveEnrollment(s, key.enrollment, a, now); !e.ok()) return e;
    // Anyone with the installation token may name any agent id. While the
    // id has a live enrollment, a new one keeps its own record and the
    // machine shown for the id stays the one that enrolled first.
    clashed = !regularEnrollment(s, key, static_cast<double>(key.issued));
    return clashed ? error{} : saveAgent(s, a, now);
  });
  if (e.ok()) clash = clashed;
  return e;
}

error saveRotatedKey(store& s, const keyRow& key, std::string_view oldKeyID, int64_t until) {
  return transaction(s, [&]() -> error {
    if (error e = insertKey(s, key); !e.ok()) return e;
    return revokeKey(s, oldKeyID, key.issued, until);
  });
}

error takeCommands(store& s, const keyRow& key, size_t maxBytes, size_t maxCount, double now,
                   std::vector<pendingCommand>& out, bool& regular) {
  std::vector<pendingCommand> got;
  const std::string& agentID = key.agentID;
  error e = transaction(s, [&]() -> error {
    regular = regularEnrollment(s, key, now);
    {
      statement q(s.st[kPendingCommands]);
      q.text(1, agentID).integer(2, static_cast<int64_t>(maxCount));
      q.text(3, key.enrollment).integer(4, regular ? 1 : 0);
      size_t bytes = 0;
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) {
        pendingCommand c;
        c.id = sqlite3_column_int64(q.st, 0);
        c.action = q.str(1);
        c.params = q.str(2);
        bytes += c.action.size() + c.params.size() + 64;
        // A command too big for any reply on its own still goes out alone.
        if (bytes > maxBytes && !got.empty()) break;
        got.push_back(std::move(c));
      }
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return dbError(s, "pending commands");
    }
    for (const pendingCommand& c : got) {
      statement q(s.st[kInsertDelivery]);
      q.integer(1, c.id).text(2, agentID).real(3, now).text(4, key.enrollment);
      if (q.step() != SQLITE_DONE) return dbError(s, "insert delivery");
    }
    // A poll is a sign of life too; only the regular enrollment speaks for
    // the agent's row.
    if (regular) {
      if (error e = touchAgent(s, agentID, now); !e.ok()) return e;
    }
    return touchEnrollment(s, key.enrollment, now);
  });
  if (!e.ok()) return e;
  out = std::move(got);
  return {};
}

error saveReports(store& s, const keyRow& key, const std::vector<reportRow>& rows, double now) {
  return transaction(s, [&]() -> error {
    for (const reportRow& r : rows) {
      statement q(s.st[kInsertReport]);
      q.real(1, now).text(2, key.agentID).text(3, key.keyID).integer(4, r.commandID);
      q.integer(5, r.ok ? 1 : 0).text(6, r.result).text(7, key.enrollment);
      if (q.step() != SQLITE_DONE) return dbError(s, "insert report");
    }
    return {};
  });
}

}  // namespace de::central
