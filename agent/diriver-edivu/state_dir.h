// The default state folder: "DiviDAZ" under the machine's ProgramData folder.
#pragma once

#include <string>

namespace de {

// The ProgramData environment variable joined with "DiviDAZ" (the join
// cleans the result, so a trailing separator does not double); the fixed
// Windows default when the variable is unset or empty.
std::string defaultStateDir();

}  // namespace de
