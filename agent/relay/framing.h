// Checks on how an agent's request says where its body ends. The HTTP
// parser in use accepts some framings that a server behind the relay could
// read differently (request smuggling); the relay refuses them outright.
#pragma once

#include <string_view>

#include <boost/beast/http/message.hpp>

#include "agent/relay/fields.h"

namespace de::relay {

enum class framing {
  ok,
  bad,         // 400: ambiguous length, unknown transfer coding, missing or repeated Host,
               // a Connection naming a header the relay relies on
  badVersion,  // 505: not HTTP/1.0 or HTTP/1.1
};

// On the raw header block (request line to the blank line): true when a
// field value is continued on a line that starts with a space or tab.
bool foldsLines(std::string_view header);

// On the parsed header: Content-Length and Transfer-Encoding together, more
// than one Content-Length (equal or not, or a list in one), a
// Transfer-Encoding that is not exactly "chunked" or comes with HTTP/1.0, and
// an HTTP/1.1 request without exactly one Host, and a Connection that names
// the framing or another header the relay relies on.
framing checkFraming(const boost::beast::http::request_header<relayFields>& h);

}  // namespace de::relay
