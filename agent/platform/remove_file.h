// Removing a file of the programs' own (a temporary file, one put back after
// a failed update).
#pragma once

#include <string>

#include "agent/common/error.h"

namespace de::platform {

// Removes a file (never a folder); nothing there is no error.
error removeFile(const std::string& path);

}  // namespace de::platform
