// One agent's connection to the relay, shared between the coroutine that
// serves it and the short watch that notices the agent hanging up while the
// central server is still thinking.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "agent/relay/upstream.h"
#include "agent/relay/worker.h"

namespace de::relay {

// Request headers may take this many bytes; more is answered 431.
inline constexpr uint32_t kRequestHeaderLimit = 64 * 1024;

struct clientConn {
  clientConn(worker& w, boost::asio::ip::tcp::socket s)
      : w(w), stream(std::move(s)), in(kRequestHeaderLimit + kBlockSize) {}
  worker& w;
  boost::beast::tcp_stream stream;
  flatBuffer in;              // bytes read ahead of the parser; empty while idle
  std::string ip;             // the agent's address, without port
  bool watching = false;      // a read on the socket is checking for a hang-up
  bool watchPending = false;  // that read's handler has not run yet
  char aheadByte = 0;         // what that read takes in
  bool gone = false;          // the agent hung up during the exchange
};

}  // namespace de::relay
