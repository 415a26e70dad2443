// The central server's SQLite database: agents, issued keys, uploads and
// their alert lines, queued commands with their deliveries, and reports.
//
// Every statement is prepared once with placeholders; no SQL text is ever
// built from what a request carries. Key secrets are not stored here: they
// are derived from the server's master key (keys.h), so the database can be
// handed to anyone who queries alerts. The store is used from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace de::central {

struct store;

struct storeDeleter {
  void operator()(store* s) const;
};
using storePtr = std::unique_ptr<store, storeDeleter>;

// Opens (creating when missing) the database and its tables.
error openStore(const std::string& path, storePtr& out);

struct keyRow {
  std::string keyID;
  std::string agentID;
  std::string tokenID;
  int64_t issued = 0;
  int64_t expires = 0;  // Unix seconds; the key is valid while now < expires
  // The first key of the enrollment this key belongs to: itself when it was
  // enrolled, carried over by rotation. Empty on insert means the key itself.
  std::string enrollment;
};

// False when no key has that id.
bool findKey(store& s, std::string_view keyID, keyRow& out);

// What an agent says about itself; empty fields leave stored ones unchanged.
struct agentInfo {
  std::string agentID;
  std::string tokenID;
  std::string host, ip, os, osName, osVersion, arch, distro, version;
};
error saveAgent(store& s, const agentInfo& a, double now);

// Whether the key's enrollment is the one its agent id's commands go to: no
// older enrollment under the same agent id still has a live key. A later one
// is a clash: a machine that lost its keys, or another one using the id.
bool regularEnrollment(store& s, const keyRow& key, double now);

// A key issued at enrollment (key.enrollment is its own id): stores the key,
// the enrollment's record of what the machine said and, unless the
// enrollment clashes with a live one under the same agent id, the agent's
// row, all in one transaction. On failure nothing is stored: no key lives on
// that the agent was never given. clash tells which way it went.
error saveEnrolledKey(store& s, const keyRow& key, const agentInfo& a, double now, bool& clash);

// A key issued by rotation: stores it and revokes the old one (keeping it
// until `until`) in one transaction, so either both happen or neither.
error saveRotatedKey(store& s, const keyRow& key, std::string_view oldKeyID, int64_t until);

// One ingest request: its lines become rows of alerts.
struct upload {
  double received = 0;
  std::string agentID;
  std::string keyID;  // empty for a bearer-token upload
  std::string vendor;
  std::string host;
  std::string health;        // the health object as JSON text, or empty
  bool latestHealth = true;  // the health becomes the agent's latest per source
  std::string enrollment;    // the key's enrollment, touched at `received`; empty for none
  std::vector<std::string_view> lines;
};
// Saves the agent (saveAgent at the upload's time, unless a is null), touches
// the enrollment and saves the upload, all in one transaction.
error saveUpload(store& s, const agentInfo* a, const upload& u);

struct newCommand {
  std::string agentID;  // an agent id, or "*" for every agent
  std::string action;
  std::string params;  // a JSON object as text
  // The enrollment it is for; empty: the agent's regular enrollment at the
  // time of approval (none for "*", which goes to every regular enrollment).
  std::string enrollment;
};
// Queues the commands in one transaction (all or none); fills their ids.
error queueCommands(store& s, const std::vector<newCommand>& cmds, std::string_view origin,
                    double now, std::vector<int64_t>& ids);

struct pendingCommand {
  int64_t id = 0;
  std::string action;
  std::string params;
};
// Hands out the commands for the key's agent that it has not been given yet,
// oldest first, and records them as delivered to the key's enrollment. The
// regular enrollment gets those for its agent id bound to it or to none, and
// those for "*"; a clashing one only those approved for it by name. Stops
// before the total of action and params bytes passes maxBytes or the list
// reaches maxCount, so the reply stays within what the agent reads. Sets
// regular to regularEnrollment as read in the same transaction, and in it
// marks the enrollment (and, for the regular one, the agent) as seen at now.
// Commands recorded as delivered are never handed out again, so the
// recording and the rest commit together or not at all: on failure the
// commands stay pending for the next poll.
error takeCommands(store& s, const keyRow& key, size_t maxBytes, size_t maxCount, double now,
                   std::vector<pendingCommand>& out, bool& regular);

struct reportRow {
  int64_t commandID = 0;
  bool ok = false;
  std::string result;
};
// A result about a command not handed to the key's enrollment is kept with
// delivered = 0.
error saveReports(store& s, const keyRow& key, const std::vector<reportRow>& rows, double now);

// The open database, for the console's read-only queries (console_store.cc),
// which keep statements of their own.
sqlite3* handle(store& s);

}  // namespace de::central
