// A connection to one origin of the central server, plain or TLS; kept idle
// between requests when the server allows it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace de::http {

struct connection {
  std::string origin;  // "http://host:port": which requests may reuse it
  // Exactly one of the two is set, by the origin's scheme.
  std::optional<boost::beast::tcp_stream> plain;
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls;
  std::chrono::steady_clock::time_point idleSince;

  boost::beast::tcp_stream& lowest() { return tls ? boost::beast::get_lowest_layer(*tls) : *plain; }
};

}  // namespace de::http
