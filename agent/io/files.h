// Whole-file reads and atomic writes of the state folder's files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/common/error.h"

namespace de {

// Caps on what is read of the state folder's files. state.json holds some
// hundred bytes per alert file, keys.json some two hundred per token and
// machine-id 32: the caps lie far above any real agent's files and far below
// what would exhaust an endpoint's memory.
inline constexpr int64_t kStateFileLimit = int64_t(64) << 20;  // state.json
inline constexpr int64_t kSmallFileLimit = int64_t(1) << 20;   // keys.json, machine-id

// The whole file as the state folder's readers take it, or "" when it is
// missing or cannot be read. Only a regular file of at most limit bytes is
// read, and nothing waits on it; a file that is there and yet refused (too
// large, a FIFO, a device, unreadable) is named in a "[!]" line, since the
// agent then starts without what it held.
std::string readStateFile(const std::string& path, int64_t limit);

// The same without surrounding white space.
std::string readFile(const std::string& path, int64_t limit = kSmallFileLimit);

// Writes already-encoded JSON atomically, creating the folder first: the
// bytes go to path + ".tmp" (created owner-only, flushed to disk), which is
// then renamed over path. On failure the caller keeps its table in memory
// and the next change writes it whole again.
error writeJSON(const std::string& path, std::string_view json);

// The same write without the folder creation: path + ".tmp" (owner-only,
// flushed) renamed over path, so a reader finds the old bytes or the new
// ones, never a short file.
error writeAtomic(const std::string& path, std::string_view bytes);

}  // namespace de
