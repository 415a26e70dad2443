// What every response action takes and returns. The outcome is what the
// command round logs and reports unchanged: ok is true for a completed action
// and for every simulation, false for refused input and any failure. The
// text is always set.
#pragma once

#include <string>

namespace de::actions {

// What the actions need of the configuration.
struct actionSettings {
  bool enforce = false;  // act on the host; otherwise only say what would be done
  std::string stateDir;  // holds the block list and the quarantine folder
};

struct outcome {
  bool ok = false;
  std::string text;
};

}  // namespace de::actions
