// Serving one agent connection: reading each request's header within the
// time limit, refusing malformed or ambiguous requests, redirecting to the
// canonical path, answering 404 outside the agent endpoints, and handing the
// rest to the forwarder. Requests on a connection are served one at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/relay/worker.h"

namespace de::relay {

// Serves the connection until either side ends it. Runs on the worker's
// thread.
boost::asio::awaitable<void> serveConnection(worker& w, boost::asio::ip::tcp::socket sock);

}  // namespace de::relay
