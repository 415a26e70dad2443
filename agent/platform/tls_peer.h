// The server a TLS client session is meant to reach, set on the session
// before its handshake: the agent's HTTP client and the relay's connections
// to the central server name their peer the same way.
#pragma once

#include <string>

#include "agent/common/error.h"

struct ssl_st;

namespace de::platform {

// Sets the server name sent in the handshake (for a host name only: an
// address is never sent as one) and, when verify is set, the check of the
// certificate against that name or address: exact names and whole-label
// wildcards ("*.example.com", never "f*.example.com"). host is a URL's host
// name without brackets. With verify set, an empty host is an error: the
// certificate of the machine it stands for cannot name it. After an error
// the session is not to be used for a handshake.
error setTlsPeer(ssl_st* ssl, const std::string& host, bool verify);

}  // namespace de::platform
