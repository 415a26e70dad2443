// The central server's address as the relay uses it: parsed once at start
// and then shared read-only by every request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/common/error.h"

namespace de::relay {

struct centralUrl {
  std::string text;      // as given on the command line
  std::string scheme;    // lowercased: "http" or "https" work, others fail per request
  std::string host;      // host[:port] as written: the Host header sent upstream
  std::string hostname;  // without brackets or port: resolved, and checked against the certificate
  std::string port;      // as written, or the scheme's default
  uint16_t portNumber = 0;
  std::string escapedPath;  // path as it goes on the wire (escapes kept)
  std::string path;         // path decoded: what the log shows
  std::string query;        // without the "?"
  bool tls = false;         // https
};

// Parses an absolute URL. An error when it does not parse or has no host
// (a bare "host:port" has no scheme and therefore no host).
error parseCentralUrl(std::string_view text, centralUrl& out);

// The text with a password in it replaced by "xxxxx", for the log.
std::string redactedUrl(std::string_view text);

}  // namespace de::relay
