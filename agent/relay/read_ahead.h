// The read that runs on an agent's connection from the moment its request
// has gone upstream until the next request arrives. While the central server
// thinks, it notices the agent hanging up; afterwards it is the wait for the
// next request, and ends holding that request's first bytes. One read where
// a hang-up watch and a readiness wait took a system call each.
//
// The read holds the connection's buffer. A connection idle for longer than
// kIdleHold gives it back: its read is cancelled, and the wait goes on as a
// readiness wait, which holds nothing.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "agent/relay/client.h"

namespace de::relay {

// Starts the read unless it runs already. Nothing else may touch c->in
// while it runs.
void startReadAhead(const std::shared_ptr<clientConn>& c);

// While the reply is awaited, the agent's connection failing (a reset)
// cancels what waits on upstream and sets c->gone. The end of its stream
// does not: an agent that half-closes after its last request still reads,
// and a request it sent is answered. A connection closed whole looks the
// same from here until the reply is written. False when the agent is known
// gone already.
bool watchHangUp(const std::shared_ptr<clientConn>& c, boost::beast::tcp_stream& upstream);
void unwatchHangUp(clientConn& c);

// Waits for the agent's next request: returns once its first bytes are in
// c->in, or false when the connection is done with (closed by the agent, or
// failed).
boost::asio::awaitable<bool> awaitNextRequest(std::shared_ptr<clientConn> c);

}  // namespace de::relay
