// One I/O thread of the relay: its event loop, its pool of idle upstream
// connections, and the read-only settings every thread shares. Connections are
// handed to the workers in turn and stay on theirs, so nothing a connection
// touches needs a lock.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "agent/relay/upstream.h"

namespace de::relay {

struct relaySettings {
  upstreamTarget central;
  std::string unavailableBody;  // {"error":"central indisponível"}
};

// An agent connection waiting for its next request with a buffer held.
struct idleClient
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  std::chrono::steady_clock::time_point since;
  boost::asio::ip::tcp::socket* sock = nullptr;
  bool released = false;  // its read was cancelled to give the buffer back
};
using idleClientList =
    boost::intrusive::list<idleClient, boost::intrusive::constant_time_size<false>>;

struct worker {
  worker(const relaySettings& s, idleBudget& budget)
      : settings(s), pool(ctx.get_executor(), budget, upstreamHeld) {}
  size_t upstreamHeld = 0;         // declared before ctx: outlives its coroutines
  boost::asio::io_context ctx{1};  // run by exactly one thread
  const relaySettings& settings;
  upstreamPool pool;           // declared after ctx: its sockets go first
  idleClientList idleClients;  // oldest first
  boost::asio::steady_timer idleSweep{ctx};
  bool idleSweeping = false;
};

}  // namespace de::relay
