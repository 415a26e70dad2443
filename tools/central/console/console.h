// The web console: pages for the agents and the health of their sources,
// the stored alerts, and the commands an analyst approves, served on a
// listener of its own (--console) from the same database.
//
// Every request needs the admin token: a browser signs in with it and then
// carries the cookie of a session of its own, which sign-out ends; a script
// may send the token as "Authorization: Bearer". Approving a command is a
// POST that also carries the session's CSRF token. Failed sign-ins from one
// address are answered 429 for a while that grows with each failure. Neither
// the token nor anything derived from it is logged, and no page shows a key
// secret, the master key or the token.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/common/error.h"
#include "tools/central/admin_token.h"
#include "tools/central/central.h"
#include "tools/central/options.h"
#include "tools/central/store.h"
#include "tools/central/web_reply.h"

namespace de::central {

struct consoleQueries;

struct consoleSession {
  std::string csrf;  // the form token its POSTs must carry
  double created = 0, lastUsed = 0;
};

struct consoleState {
  adminToken* admin = nullptr;  // the token and its wrong guesses, shared with /admin/
  std::string bearerCsrf;       // the form token of requests made with the bearer token
  // Open sessions by their cookie value (random); bounded, oldest dropped.
  std::map<std::string, consoleSession, std::less<>> sessions;
  bool secureCookie = false;
  std::unique_ptr<consoleQueries, void (*)(consoleQueries*)> queries{nullptr, nullptr};
};

// Takes the admin token (read by readAdminToken), derives the CSRF value of
// this run, and prepares the console's queries on db.
error openConsole(const centralOptions& opts, store& db, adminToken& admin, consoleState& out);

// Answers one request that came in on the console's listener; approved
// commands are queued in db.
webReply handleConsole(consoleState& s, store& db, const incoming& in, const headerLookup& header);

}  // namespace de::central
