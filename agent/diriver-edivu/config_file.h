// The JSON configuration file of agent mode, decoded into a `config`.
//
// The file holds one object (null counts as an empty one). Keys match the
// fields without regard to letter case, unknown keys are ignored, missing
// ones and null values leave a field as it is, and a value of the wrong
// JSON type makes the whole file invalid.
#pragma once

#include <string>
#include <string_view>

#include "agent/common/error.h"
#include "agent/config/config.h"

namespace de {

// Fills cfg from the text; false when the text is not well-formed JSON,
// its top level is neither an object nor null, or any value has the wrong
// type (cfg may then hold part of the file).
bool decodeConfig(std::string_view text, config& cfg);

// Reads and decodes the file at path (relative to the working folder). The
// error's message is the line for the operator: "não consegui ler o
// config: <system error>" or "config JSON inválido".
error loadConfigFile(const std::string& path, config& cfg);

}  // namespace de
