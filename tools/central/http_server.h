// The HTTP side of the central server: a Boost.Beast listener that reads
// each request whole (bounded header and body sizes, a deadline for reading
// each request and one for writing each answer),
// hands it to the request handler and writes the JSON answer back. Plain
// HTTP, or TLS when a certificate and key are given. Runs on the caller's
// io_context; with one thread running it, the handler is never re-entered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "agent/common/error.h"
#include "tools/central/central.h"

namespace de::central {

using requestHandler = std::function<outgoing(const incoming&)>;
using pageHandler = std::function<webReply(const incoming&)>;

struct listenConfig {
  std::string address = "127.0.0.1:8080";  // host:port, [v6]:port or :port
  std::string tlsCert;                     // PEM chain; empty for plain HTTP
  std::string tlsKey;                      // PEM private key
};

// Binds, starts accepting and returns the bound port (the chosen one when
// the address asks for port 0). Connections are served until ioc stops.
error startServer(boost::asio::io_context& ioc, const listenConfig& cfg, requestHandler handler,
                  uint16_t& boundPort);
// The same for the web console, whose answers say their own type and headers.
error startWebServer(boost::asio::io_context& ioc, const listenConfig& cfg, pageHandler handler,
                     uint16_t& boundPort);

}  // namespace de::central
