// One agent's connection to the relay.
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
  flatBuffer in;   // bytes read ahead of the parser; empty while idle
  std::string ip;  // the agent's address, without port
  // Where the first bytes of the next request land while the connection is
  // idle, so an idle connection holds no block.
  char idle[512];
};

}  // namespace de::relay
