// `diriver-edivu-service.exe status [--json] [--state DIR] [--behind BYTES]`:
// the words after "status" parsed, the report gathered and judged, and what
// the program prints and the status it exits with. The service's facts come
// from the caller (the service manager on Windows; a test elsewhere).
#pragma once

#include <string>
#include <vector>

#include "agent/service-host/status_gather.h"

namespace de::service {

struct statusOutcome {
  int exit = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// The usage line, printed on standard error with exit status 2.
extern const char* const kStatusUsageLine;

// args are the words after "status". facts holds the service's answer and
// the time; its stateDir is the default folder, its behindLimit ignored.
statusOutcome statusCommand(const std::vector<std::string>& args, statusInputs facts);

}  // namespace de::service
