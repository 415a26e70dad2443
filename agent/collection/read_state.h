// The read state: how far each alert file of each source has been delivered,
// persisted as state.json, and which sources still have their first pass
// ahead. Owned by the agent for the life of the process; one thread uses it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/common/error.h"
#include "agent/config/config.h"
#include "agent/platform/platform.h"

namespace de::collection {

// Read state of one alert file.
struct fstate {
  int64_t Off = 0;  // bytes at the start of the file that count as delivered
  std::string Sig;  // SHA-1 of the first 256 bytes at most, or empty
  // In memory only: bytes from Off on already read without finding the line
  // feed of a line longer than one pass may read; they are skipped once it
  // comes. 0 when no such line is under way.
  int64_t skipping = 0;
  // In memory only, to know the file again under another name (rotation.h).
  platform::fileId id = {};  // the file last seen at the path; unknown after a restart
  int64_t sigLen = 0;        // bytes Sig covers; 0 when unknown
  // The bytes just before Off: how many (0 when unknown) and their hash, so
  // that two files sharing their head are told apart.
  int64_t tailLen = 0;
  uint64_t tailSum = 0;
  // Found under a name the glob does not list, with lines still unread: read
  // until it is caught up, then let go.
  bool departed = false;
  // The status of its file when last seen: whose it is, for the move search.
  platform::fileInfo file;
};

// file path -> read state; an entry may hold no record (null in state.json).
using fileTable = std::unordered_map<std::string, std::shared_ptr<fstate>>;

struct readState {
  std::string path;                                  // state.json in the state folder
  std::unordered_map<std::string, fileTable> state;  // source key -> its files
  std::unordered_map<std::string, bool> first;       // source key -> first pass pending
};

// state.json's place: the folder text, the platform separator and the name,
// without the cleaning of a path join.
std::string statePath(const std::string& stateDir);

// The read state of the state folder, filled from state.json when it is
// readable, with a pending first pass for every source that has no files
// in it yet.
readState openReadState(const std::string& stateDir, const std::vector<sourceCfg>& sources);

// Rewrites state.json whole (atomically).
error saveState(const readState& reads);

// Fills the table from file text; text that is not a JSON object leaves it
// as it is.
void decodeState(readState& reads, std::string_view text);
// state.json's bytes: compact, members in byte order.
std::string encodeState(const readState& reads);

}  // namespace de::collection
