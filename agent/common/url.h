// Server addresses as both modes read them: one URL parser for the agent's
// requests and the relay's central URL, the one host:port splitter, and the
// redaction of a password before a URL reaches the log. Pure functions on
// text; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/common/error.h"

namespace de {

// An absolute URL taken apart.
struct urlParts {
  std::string text;         // as given
  std::string scheme;       // lowercased; only "http" and "https" can be dialled
  std::string host;         // host[:port] as written: the Host header
  std::string hostname;     // without brackets or port; "" names this machine
  std::string port;         // as written, or the scheme's default
  uint16_t portNumber = 0;  // the port as a number
  std::string escapedPath;  // the path as it goes on the wire (escapes kept)
  std::string path;         // the path decoded
  std::string query;        // without the "?", escaped for the wire
  bool tls = false;         // https
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]". The
// user information and the fragment are dropped. An error when the text
// holds a control character, has no scheme or no host part, or its host,
// port or path escapes are malformed. ":8080" is a host part: an empty host
// name with a port names this machine.
error parseUrl(std::string_view text, urlParts& out);

// The request target of a URL: its escaped path ("/" when empty) and query.
std::string requestTarget(const urlParts& u);

// The text with a password in its user information replaced by "xxxxx".
std::string redactUrl(std::string_view text);

// Splits "host:port", "[v6]:port" and ":port" as dialers and listeners read
// them. The message of a failure names the address ("address X: missing port
// in address", "too many colons", a stray bracket).
error splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port);

}  // namespace de
