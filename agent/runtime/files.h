// Small file helpers for the state folder.
#pragma once

#include <string>
#include <string_view>

namespace de {

// The whole file without surrounding white space, or "" when unreadable.
std::string readFile(const std::string& path);

// Writes already-encoded JSON atomically: the bytes go to path + ".tmp"
// (created owner-only, flushed to disk), which is then renamed over path.
// Failures are silent; the caller keeps its table in memory and the next
// change writes it whole again.
void writeJSON(const std::string& path, std::string_view json);

// The same write without the folder creation: path + ".tmp" (owner-only,
// flushed) renamed over path, so a reader finds the old bytes or the new ones,
// never a short file. Returns false when the new bytes did not take the place
// of the old ones.
bool writeAtomic(const std::string& path, std::string_view bytes);

}  // namespace de
