// The relay's listening socket: the listen address as the operator writes it
// (":8787", "127.0.0.1:8787", "[::1]:8787", "host:http"; an empty host means
// every interface, an empty address port 80 on every interface).
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "agent/common/error.h"

namespace de::relay {

struct listenAddress {
  std::string host;  // empty: every interface
  std::string port;  // a number or a service name
};

// Splits "host:port"; an error names what is missing or extra.
error splitListenAddress(std::string_view address, listenAddress& out);

// Resolves, binds and listens. Errors read "listen tcp <address>: ...".
error openListener(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address);

}  // namespace de::relay
