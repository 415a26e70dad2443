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
#include "agent/protocol/exchange.h"
#include "agent/protocol/key_store.h"

namespace de::actions {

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

// One command round: every distinct key of the store is polled once, its
// commands are executed in reply order and their outcomes reported with it.
void respond(const protocol::centralLink& link, const protocol::keyStore& keys,
             const actionSettings& settings);
// Never fails: a transport failure, a status other than 200 or a reply that
// is not JSON as a whole gives no commands.
void poll(const protocol::centralLink& link, const protocol::key& k, commandList& out);
// Decodes a commands reply into out (exposed for the fuzzer).
void decodeCommands(std::string_view body, commandList& out);
outcome execute(const actionSettings& settings, int64_t id, std::string_view action,
                json::value params);
void report(const protocol::centralLink& link, const protocol::key& k,
            const std::vector<result>& results);

// Request bodies, compact JSON.
std::string pollBody(std::string_view agentId);
std::string reportBody(std::string_view agentId, const std::vector<result>& results);

}  // namespace de::actions
