// The command round: approved commands fetched once per key, executed in
// order, logged and reported.
#pragma once

#include "agent/runtime/agent.h"

namespace de {

void respond(agent& a);

}  // namespace de
