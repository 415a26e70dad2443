// The roots a TLS client trusts: the system's own. On POSIX that is the
// OpenSSL default locations (the distribution's CA bundle); on Windows it is
// the machine's certificate store, copied into OpenSSL's verification store,
// so that a company root installed on the machine is trusted and the agent and
// the relay keep one TLS code path on both systems.
#pragma once

#include "agent/common/error.h"

struct ssl_ctx_st;

namespace de::platform {

// Adds the system's trusted roots to the context's verification store.
error useSystemRoots(ssl_ctx_st* ctx);

}  // namespace de::platform
