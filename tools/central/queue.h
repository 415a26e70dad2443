// The command queue's inputs: a JSON list of approved commands, dropped as a
// file into the watched folder or posted to the loopback-only admin endpoint.
//
//   [{"agent_id":"win-1a2b","action":"kill_process","params":{"pid":4321}}, ...]
//
// "agent_id" names one agent or "*" for every agent; "params" is an object
// (absent or null reads as {}). A single object is taken as a list of one.
// A list with any bad element is refused whole. The console's approval form
// is the third input: one command as text fields, checked here too.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/error.h"
#include "tools/central/store.h"

namespace de::central {

// The watched folder, the files in it that could not be renamed, so they
// are not taken again at every scan, and the names that are no regular file,
// looked at again at every scan but logged once.
struct commandQueue {
  std::string dir;
  std::set<std::string> stuck;
  std::set<std::string> skipped;
};

// The actions an agent carries out, in the order an approval form lists them.
inline constexpr std::string_view kActions[] = {
    "remediate", "kill_process", "isolate_host", "unisolate_host", "block_hash", "quarantine_file"};

// Largest params object accepted, in bytes of JSON; keeps every command
// small enough to fit in one commands reply.
constexpr size_t kMaxParamsBytes = 256 * 1024;

error parseCommandList(std::string_view text, std::vector<newCommand>& out);

// What is wrong with a command given as text fields; each door words it for
// its own readers.
enum class commandFault {
  none,
  agentID,       // not short plain text
  action,        // not one of kActions
  paramsSize,    // more than kMaxParamsBytes
  command,       // remediate without a command line
  timeout,       // remediate's time limit not a whole number
  pid,           // kill_process's process id not a positive number
  processOrPid,  // kill_process with neither
  sha256,        // block_hash without 64 hexadecimal digits
  path,          // quarantine_file without a path
};

// A named text field of the form, empty when absent.
using commandField = std::function<std::string(std::string_view name)>;

// A command from text fields, as a form sends it: "agent", "action" and the
// action's own fields, which become its params object (members in byte order
// of their names; numbers as numbers, fields that do not apply dropped).
// Fills out's agent id, action and params; the enrollment is the caller's.
commandFault commandFromFields(const commandField& field, newCommand& out);

// One pass over the queue folder: each "*.json" file is parsed and queued,
// then renamed to "*.json.done"; a file that does not parse is renamed to
// "*.json.bad", unless it changed within the last two seconds (it may still
// be being written). Files are taken in name order; a name that is not a
// regular file (a FIFO, a device, a folder) is skipped and never waited on.
void scanQueueDir(commandQueue& queue, store& db);

}  // namespace de::central
