// Writes a parsed JSON value back as compact JSON, with the writer's rules
// (writer.h): members in their order, repeated names kept, integers as they
// were written, other numbers in the shortest form that reads back. Depth
// costs heap, never stack.
#pragma once

#include <string>

#include "agent/json/value.h"

namespace de::json {

void writeValue(std::string& out, value v);

}  // namespace de::json
