#include "agent/actions/commands.h"

namespace de {

// The command round is not wired in yet: an empty step of the cycle.
void respond(agent&) {}

}  // namespace de
