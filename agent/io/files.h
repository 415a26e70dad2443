// Whole-file reads and atomic writes of the state folder's files.
#pragma once

#include <string>
#include <string_view>

#include "agent/common/error.h"

namespace de {

// The whole file without surrounding white space, or "" when unreadable.
std::string readFile(const std::string& path);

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
