// The HTTP side of the central server: a Boost.Beast listener that reads
// each request's head, asks whether the request may go on before reading any
// of its body, reads the body whole (bounded header and body sizes, a short
// deadline for the head, one for the body and one for writing each answer),
// hands it to the request handler and writes the answer back. What a
// stranger can make the server hold is bounded: the number of connections,
// a head of 16 KiB for a short time, and no body until its head passed; the
// bodies being read at once share one budget. Plain HTTP, or TLS when a
// certificate and key are given. Runs on the caller's io_context; with one
// thread running it, the handlers are never re-entered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "agent/common/error.h"
#include "tools/central/central.h"
#include "tools/central/web_reply.h"

namespace de::central {

using requestHandler = std::function<outgoing(const incoming&)>;
using headHandler = std::function<admission(const incoming&)>;
// A handler of pages also reads the request's other headers by name.
using pageHandler = std::function<webReply(const incoming&, const headerLookup&)>;

struct listenConfig {
  std::string address = "127.0.0.1:8080";  // host:port, [v6]:port or :port
  std::string tlsCert;                     // PEM chain; empty for plain HTTP
  std::string tlsKey;                      // PEM private key
  size_t maxConnections = 16384;           // more wait in the listen queue
};

// Binds, starts accepting and returns the bound port (the chosen one when
// the address asks for port 0). Connections are served until ioc stops.
// admit sees each request with its head only and decides whether its body is
// read, and how large it may be.
error startServer(boost::asio::io_context& ioc, const listenConfig& cfg, headHandler admit,
                  requestHandler handler, uint16_t& boundPort);
// The same for a listener of pages, whose answers say their own type and
// headers. Its forms are small: every body is held to a small limit.
error startWebServer(boost::asio::io_context& ioc, const listenConfig& cfg, pageHandler handler,
                     uint16_t& boundPort);

}  // namespace de::central
