// One I/O thread of the relay: its event loop, its pool of idle upstream
// connections, the read-only settings every thread shares, and the failure
// lines' allowances (which lock on their own). Connections are handed to the
// workers in turn and stay on theirs, so nothing else a connection touches
// needs a lock.
#pragma once

#include <chrono>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>

#include "agent/relay/failure_log.h"
#include "agent/relay/keep_limits.h"
#include "agent/relay/timed_queue.h"
#include "agent/relay/upstream.h"

namespace de::relay {

struct relaySettings {
  upstreamTarget central;
  std::string unavailableBody;  // {"error":"central indisponível"}
  keepLimits keep;              // how long an agent's connection is kept
};

// From the first byte of a request (the accept, for a new connection) to
// the end of its headers.
inline constexpr auto kHeaderWait = std::chrono::seconds(15);
// How long an agent connection may idle holding a read buffer.
inline constexpr auto kIdleHold = std::chrono::milliseconds(100);
// From the end of sending a request to the reply's headers.
inline constexpr auto kReplyHeaderWait = std::chrono::seconds(40);

struct worker {
  worker(const relaySettings& s, idleBudget& budget, failureLog& failures)
      : settings(s), failures(failures), pool(ctx.get_executor(), budget, upstreamHeld) {}
  size_t upstreamHeld = 0;  // declared before ctx: outlives its coroutines
  // Run by exactly one thread, and each connection's operations only ever
  // started from it: no locking around them.
  boost::asio::io_context ctx{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  const relaySettings& settings;
  failureLog& failures;  // shared by every worker
  upstreamPool pool;     // declared after ctx: its sockets go first
  timedQueue headerWaits{ctx, kHeaderWait};
  timedQueue idleClients{ctx, kIdleHold};
  timedQueue replyWaits{ctx, kReplyHeaderWait};
  std::minstd_rand rng{std::random_device{}()};  // draws the connections' time limits
};

}  // namespace de::relay
