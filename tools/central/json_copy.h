// Writes a parsed JSON value back out as compact JSON, so that objects the
// server only keeps (an agent's health object, a command's params) are stored
// and handed on in the project's own JSON form.
#pragma once

#include <string>

#include "agent/json/value.h"

namespace de::central {

void writeValue(std::string& out, json::value v);

}  // namespace de::central
