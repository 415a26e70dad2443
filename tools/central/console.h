// The web console: pages for the agents and the health of their sources,
// the stored alerts, and the commands an analyst approves, served on a
// listener of its own (--console) from the same database.
//
// Every request needs the admin token: a browser logs in once with it and
// then carries a session cookie derived from it; a script may send it as
// "Authorization: Bearer". Approving a command is a POST that also carries a
// CSRF token. Neither the token nor anything derived from it is logged, and
// no page shows a key secret, the master key or the token.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/common/error.h"
#include "tools/central/central.h"

namespace de::central {

struct consoleQueries;

struct consoleState {
  std::string tokenDigest;  // SHA-256 hex of the admin token
  std::string session;      // the session cookie's value
  std::string csrf;         // the form token every POST must carry
  bool secureCookie = false;
  std::unique_ptr<consoleQueries, void (*)(consoleQueries*)> queries{nullptr, nullptr};
};

// Reads the admin token (from the option or its file), derives the session
// and CSRF values for this run, and prepares the console's queries.
error openConsole(server& c, std::shared_ptr<consoleState>& out);

// Answers one request that came in on the console's listener.
webReply handleConsole(server& c, const incoming& in);

}  // namespace de::central
