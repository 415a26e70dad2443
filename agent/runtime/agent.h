// The `agent` record: all run-time state of agent mode, built once by
// newAgent and kept for the life of the process. One thread owns it; nothing
// here is locked. Records reached through a table belong to that table.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "agent/identity/identity.h"
#include "agent/runtime/config.h"

namespace de {

namespace http {
class client;
}
struct passBuffers;

// One signing key as the server issued it (keys.json member order).
struct key {
  std::string KeyID;
  std::string Secret;
  double Expires = 0;
  std::string AgentID;
};

// Read state of one alert file.
struct fstate {
  int64_t Off = 0;  // bytes at the start of the file that count as delivered
  std::string Sig;  // SHA-1 of the first 256 bytes at most, or empty
};

using fileTable = std::unordered_map<std::string, std::shared_ptr<fstate>>;

struct agent {
  config cfg;                            // merged configuration, sources completed
  identity ident;                        // OS names, agent id, local IP
  std::string host;                      // host name, "" when unreadable
  std::shared_ptr<http::client> client;  // the one HTTP client
  // token id -> key; an entry may hold no key (null in keys.json).
  std::unordered_map<std::string, std::shared_ptr<key>> keys;
  // installation tokens whose enrollment was answered 404; never persisted.
  std::unordered_set<std::string> legacy;
  // source key -> file path -> read state.
  std::unordered_map<std::string, fileTable> state;
  std::unordered_map<std::string, bool> first;           // source key -> first pass pending
  std::unordered_map<std::string, double> hsent;         // source key -> last health report
  std::unordered_map<std::string, double> lastData;      // source key -> last complete line read
  std::unordered_map<std::string, std::string> lastErr;  // source key -> last read failure
  double started = 0;                                    // whole Unix seconds at construction
  // Reading buffers of the collection passes, kept from cycle to cycle only
  // while some file is behind (a pass stopped at the chunk limit).
  std::shared_ptr<passBuffers> pass;
  // When the working set was last trimmed; unset before the first time.
  std::chrono::steady_clock::time_point trimmed{};
};

std::unique_ptr<agent> newAgent(config cfg);
// Writes the banner and runs cycles; returns after the first when once is set.
void loop(agent& a, bool once);
// One cycle: every source collected in order, one command round, memory released.
void tick(agent& a);

std::string keysPath(const agent& a);
std::string statePath(const agent& a);
void loadKeys(agent& a);
void loadState(agent& a);
void saveKeys(const agent& a);
void saveState(const agent& a);

// Fill the tables from file text; text that is not a JSON object leaves them as they are.
void decodeKeys(agent& a, std::string_view text);
void decodeState(agent& a, std::string_view text);
// Encodings of the two persisted tables (compact, members in byte order).
std::string encodeKeys(const agent& a);
std::string encodeState(const agent& a);

// Whole Unix seconds now, as the agent keeps times.
double unixNow();

}  // namespace de
