// The command round: the approved commands are fetched once per distinct key,
// executed one after another, logged, and their outcomes reported with the
// same key. Nothing survives from one round to the next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/actions/outcome.h"
#include "agent/json/value.h"
#include "agent/runtime/agent.h"

namespace de {

struct command {
  int64_t ID = 0;
  std::string Action;
  json::value Params;  // valid while the commandList that holds it lives
};

struct result {
  int64_t ID = 0;
  bool OK = false;
  std::string Result;
};

// A poll reply: the commands and the parsed document their params point into.
struct commandList {
  json::document doc;
  std::vector<command> commands;
};

void respond(agent& a);
// Never fails: a transport failure, a status other than 200 or a reply that
// is not JSON as a whole gives no commands.
void poll(agent& a, const key& k, commandList& out);
// Decodes a commands reply into out (exposed for the fuzzer).
void decodeCommands(std::string_view body, commandList& out);
outcome execute(agent& a, int64_t id, std::string_view action, json::value params);
void report(agent& a, const key& k, const std::vector<result>& results);

// Request bodies, compact JSON.
std::string pollBody(std::string_view agentId);
std::string reportBody(std::string_view agentId, const std::vector<result>& results);

}  // namespace de
