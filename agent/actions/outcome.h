// What every response action returns, and what the command round logs and
// reports unchanged: ok is true for a completed action and for every
// simulation, false for refused input and any failure. The text is always set.
#pragma once

#include <string>

namespace de {

struct outcome {
  bool ok = false;
  std::string text;
};

}  // namespace de
