#include "agent/collection/tail.h"

namespace de {

// Collection is not wired in yet: the pass is an empty step of the cycle.
void collect(agent&, sourceCfg&) {}

}  // namespace de
