// Reading a command's parameters. The server sends `params` as an untyped
// JSON object; members are looked up by their exact names, and a member that
// is absent or of an unfitting type reads as absent (so does every member
// when `params` is not an object). Numbers in it are doubles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/json/value.h"

namespace de::actions {

// The member's text when it is a JSON string, else "".
std::string textParam(json::value params, std::string_view name);

// A JSON number truncated toward zero (beyond the int64 range: INT64_MIN),
// or a JSON string of an optional sign and decimal digits only (0 when it
// does not parse, the nearest int64 limit when beyond the range); 0 for any
// other value and for an absent member.
int64_t intParam(json::value params, std::string_view name);

// The string rule of intParam on its own.
int64_t parseIntText(std::string_view s);

}  // namespace de::actions
