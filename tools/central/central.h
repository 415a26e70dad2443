// The central server's one record and its request handling. Requests arrive
// from the HTTP layer already read whole; each handler runs on the server's
// single thread, so the record needs no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/json/value.h"
#include "tools/central/options.h"
#include "tools/central/signature.h"
#include "tools/central/store.h"

namespace de::central {

struct consoleState;  // console.h

struct server {
  centralOptions opts;
  storePtr db;
  std::string master;                     // master key (keys.h)
  std::vector<std::string> tokenDigests;  // SHA-256 hex of each accepted token
  nonceMemory nonces;
  std::set<std::string> queueStuck;  // queue files that could not be renamed
  uint64_t ingestRequests = 0;       // totals since start, for --count-only runs
  uint64_t ingestLines = 0;
  json::document ingestDoc;  // reused, so each upload parses into memory already in place
  std::shared_ptr<consoleState> console;  // set when the web console is on
};

// One request as the HTTP layer hands it over.
struct incoming {
  std::string_view method;
  std::string_view target;
  std::string_view body;
  std::string_view authorization;
  signedHeaders sig;
  bool repeatedAuth = false;  // an authentication header came more than once
  bool loopback = false;      // the peer is a loopback address
  std::string_view peer;      // the peer's address, for limits kept per address
  bool bodyPadded = false;    // json::kPadding readable bytes follow the body
  // Read only by the console.
  std::string_view cookie;
  std::string_view contentType;
};

struct outgoing {
  unsigned status = 200;
  std::string body;  // JSON
  std::string note;  // extra words for the request log; never a secret
};

// An answer of the web console: a page of any type, with headers of its own.
struct webReply {
  unsigned status = 200;
  std::string body;
  std::string note;  // extra words for the request log; never a secret
  std::string contentType = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
};

// Routes, answers and writes the request's log line.
outgoing handleRequest(server& c, const incoming& in);

// What becomes of a request once its head is read, before any of its body:
// a request that cannot be authenticated, or that no handler takes, is
// answered at once and its body never read.
struct admission {
  bool admitted = true;
  uint64_t bodyLimit = 0;  // bytes the body may have when admitted
  outgoing refusal;        // the answer when not admitted
};

// Decides on the head alone (in.body is empty); writes the request's log
// line for a refusal.
admission admitRequest(server& c, const incoming& in);

// The handlers, each given the path without the base prefix.
outgoing handleEnroll(server& c, const incoming& in);
outgoing handleRotate(server& c, const incoming& in, std::string_view path);
outgoing handleIngest(server& c, const incoming& in, std::string_view path);
outgoing handlePoll(server& c, const incoming& in, std::string_view path);
outgoing handleReport(server& c, const incoming& in, std::string_view path);
outgoing handleAdminCommands(server& c, const incoming& in);

// Authentication shared by the handlers. Each returns false and fills fail
// (status 401 and the reason as note) when the request does not pass.
bool checkSigned(server& c, const incoming& in, std::string_view path, keyRow& key, outgoing& fail);
// The part of checkSigned that needs no body: a known, unexpired key and
// headers that are well formed, in the window and not replayed.
bool checkSignedHead(server& c, const incoming& in, keyRow& key, outgoing& fail);
// The token id of a known bearer token.
bool checkBearer(server& c, const incoming& in, std::string& tokenID, outgoing& fail);

// Small shared answers.
outgoing jsonError(unsigned status, std::string_view message, std::string note = {});
int64_t nowSeconds();
double nowPrecise();

}  // namespace de::central
