// Forwarding one agent request to the central server and streaming the reply
// back: the outgoing path and query, the header rewrite, a fixed buffer in
// each direction, reuse of pooled connections, and the 502 answer with its
// log line when the exchange fails before the reply headers.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "agent/relay/client.h"
#include "agent/relay/fields.h"

namespace de::relay {

using requestParser =
    boost::beast::http::request_parser<boost::beast::http::buffer_body, fieldAllocator<char>>;

// Views into the request's target: valid until the forwarder replaces it.
struct requestPath {
  std::string_view raw;    // path as received, escapes kept
  std::string_view query;  // without the "?"
};

// Returns whether the agent's connection can carry another request.
// `keepAlive` is what the agent asked for.
boost::asio::awaitable<bool> forwardRequest(std::shared_ptr<clientConn> c, requestParser& p,
                                            requestPath path, bool keepAlive);

}  // namespace de::relay
