// Where a forwarded request goes: the central server's path and query put in
// front of the agent's. Pure functions; they append to a caller's buffer so
// the per-request path needs no temporary strings.
#pragma once

#include <string>
#include <string_view>

namespace de::relay {

// Appends base and path joined with exactly one "/" at the seam: a slash on
// both sides becomes one, and one is added when neither side has it (so an
// empty base leaves a rooted path as it is). Escaped and decoded forms join
// the same way.
void appendJoinedPath(std::string& out, std::string_view base, std::string_view path);

// Appends "?" and the queries joined by "&" when both are non-empty, or
// "?" and whichever exists; nothing when both are empty.
void appendJoinedQuery(std::string& out, std::string_view base, std::string_view query);

}  // namespace de::relay
