// Routing of the agents' endpoints: strips the base prefix, picks the handler
// by path and method, hands each handler only the parts it uses, and writes
// one log line per request.
#pragma once

#include "tools/central/admin_token.h"
#include "tools/central/auth.h"
#include "tools/central/central.h"
#include "tools/central/enroll_limit.h"
#include "tools/central/ingest.h"
#include "tools/central/options.h"
#include "tools/central/store.h"

namespace de::central {

// The parts the endpoints are served from, each owned by its own file and
// wired together here by main.
struct endpoints {
  const centralOptions& opts;
  store& db;
  credentials& creds;
  ingestState& ingest;
  enrollLimits& enrollments;
  adminToken& admin;  // the door to /admin/; shut when it has no digest
};

// Decides on the head alone (in.body is empty); writes the request's log
// line for a refusal.
admission admitRequest(endpoints& e, const incoming& in);

// Routes, answers and writes the request's log line.
outgoing handleRequest(endpoints& e, const incoming& in);

}  // namespace de::central
