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

// Failed sign-ins from one address.
struct signInFailures {
  int count = 0;
  double last = 0;          // the latest failure
  double blockedUntil = 0;  // sign-ins from the address are refused until then
};

struct consoleState {
  std::string tokenDigest;  // SHA-256 hex of the admin token
  std::string bearerCsrf;   // the form token of requests made with the bearer token
  // Open sessions by their cookie value (random); bounded, oldest dropped.
  std::map<std::string, consoleSession, std::less<>> sessions;
  // Bounded; entries whose failures are long past are dropped first.
  std::map<std::string, signInFailures, std::less<>> failures;
  bool secureCookie = false;
  std::unique_ptr<consoleQueries, void (*)(consoleQueries*)> queries{nullptr, nullptr};
};

// Reads the admin token (from the option or its file), derives the session
// and CSRF values for this run, and prepares the console's queries on db.
error openConsole(const centralOptions& opts, store& db, consoleState& out);

// Answers one request that came in on the console's listener; approved
// commands are queued in db.
webReply handleConsole(consoleState& s, store& db, const incoming& in, const headerLookup& header);

}  // namespace de::central
