// Relay mode: a reverse proxy for the agent endpoints of a whole site.
#pragma once

#include <string>

namespace de::relay {

// Serves until the listener fails; returns the process exit status
// (2 for an unusable central URL, 1 when serving stopped).
int runRelay(const std::string& central, const std::string& listen, bool insecure);

}  // namespace de::relay
