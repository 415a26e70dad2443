// Header rewriting between the agents and the central server: hop-by-hop
// headers go in both directions, the request gets the central Host, the
// agent's address on X-Forwarded-For and "Te: trailers" when the agent asked
// for trailers. Every other header passes unchanged.
#pragma once

#include <string_view>

#include "agent/relay/fields.h"

namespace de::relay {

// Removes Connection and every header it names, Proxy-Connection,
// Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te, Trailer,
// Transfer-Encoding and Upgrade.
void removeHopByHop(relayFields& f);

// Prepares an agent's request headers for the central server. `host` is the
// central host[:port]; `clientIp` the agent's address without its port.
void rewriteRequestHeaders(relayFields& f, std::string_view host, std::string_view clientIp);

// True when a Connection value names a header the relay sets or relies on:
// the framing (Content-Length, Transfer-Encoding), Host, X-Forwarded-For and
// Expect. Dropping one of them as hop-by-hop would change what the central
// server reads (a body with no framing becomes the next request), so such a
// request is refused rather than rewritten.
bool namesRelayHeader(std::string_view connection);

// True when the fields hold one with this name; a pass over the few fields
// of a message, comparing codes rather than names.
bool hasField(const relayFields& f, boost::beast::http::field name);

// The value without the spaces and tabs that may surround it (or an element
// of a comma-separated list).
inline std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when a comma-separated header value lists the token (letter case
// ignored, surrounding spaces and tabs trimmed).
bool hasToken(std::string_view value, std::string_view token);

}  // namespace de::relay
