// One agent's connection to the relay, shared between the coroutine that
// serves it and the read that runs ahead of it between requests.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "agent/relay/keep_limits.h"
#include "agent/relay/upstream.h"
#include "agent/relay/worker.h"

namespace de::relay {

// Request headers may take this many bytes; more is answered 431.
inline constexpr uint32_t kRequestHeaderLimit = 64 * 1024;

struct clientConn {
  clientConn(worker& w, boost::asio::ip::tcp::socket s)
      : w(w), sock(std::move(s)), in(kRequestHeaderLimit + kBlockSize), wake(w.ctx) {}
  worker& w;
  boost::asio::ip::tcp::socket sock;
  flatBuffer in;      // bytes read ahead of the parser; empty while idle
  std::string ip;     // the agent's address, without port
  bool gone = false;  // the agent hung up during the exchange
  connQuota quota;    // requests carried, and when it is retired

  // The read that runs ahead between requests (read_ahead.h).
  bool aheadPending = false;
  boost::system::error_code aheadError;         // how the connection ended, once it has
  boost::beast::tcp_stream* watched = nullptr;  // cancelled when the agent hangs up
  boost::asio::steady_timer wake;               // what the coroutine waits on for it
  bool awaiting = false;
  timedEntry idle;  // its buffer held idle, in the worker's idleClients
};

}  // namespace de::relay
