// One I/O thread of the relay: its event loop, its pool of idle upstream
// connections, and the read-only settings every thread shares. Connections are
// handed to the workers in turn and stay on theirs, so nothing a connection
// touches needs a lock.
#pragma once

#include <string>

#include <boost/asio/io_context.hpp>

#include "agent/relay/upstream.h"

namespace de::relay {

struct relaySettings {
  upstreamTarget central;
  std::string unavailableBody;  // {"error":"central indisponível"}
};

struct worker {
  worker(const relaySettings& s, idleBudget& budget)
      : settings(s), pool(ctx.get_executor(), budget, upstreamHeld) {}
  size_t upstreamHeld = 0;         // declared before ctx: outlives its coroutines
  boost::asio::io_context ctx{1};  // run by exactly one thread
  const relaySettings& settings;
  upstreamPool pool;  // declared after ctx: its sockets go first
};

}  // namespace de::relay
