// The host containment actions: ending a process tree, switching the host
// firewall's default policy, appending a hash to the local block list and
// moving a file into quarantine. Each validates its input first, then acts
// only when enforcement is on and otherwise says what it would do.
//
// Server text (process name, hash, path) only ever becomes one argument of a
// fixed tool or a file name; no shell sees it.
#pragma once

#include <string>
#include <vector>

#include "agent/actions/outcome.h"
#include "agent/json/value.h"

namespace de::actions {

// Runs a tool found on PATH with fixed arguments, without a time limit, and
// turns its exit status and output into an outcome; simulated when
// enforcement is off.
outcome runTool(const actionSettings& settings, const std::string& program,
                const std::vector<std::string>& args);

// "kill_process": taskkill by `pid` when above 0, else by image name `process`.
outcome killProcess(const actionSettings& settings, json::value params);
// "isolate_host" (true) and "unisolate_host" (false).
outcome isolate(const actionSettings& settings, bool on);
// "block_hash": appends `sha256` (exactly 64 bytes) to blocklist-sha256.txt.
outcome blockHash(const actionSettings& settings, json::value params);
// "quarantine_file": renames `path` into the state folder's quarantine folder.
outcome quarantine(const actionSettings& settings, json::value params);

}  // namespace de::actions
