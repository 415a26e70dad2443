// How a simulated agent talks to its target: a POST over kept-alive plain
// HTTP connections, the way the agent's own client does it (at most two idle
// connections kept, each for at most 90 s; one 30 s limit per exchange from
// the first connect to the end of the reply; a kept connection found closed
// before any byte left is replaced, a request once sent is never sent again).
// Thousands of agents share one io_context per thread: everything here is
// asynchronous and keeps no thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "agent/http/client.h"

namespace de::fleet {

using steady = std::chrono::steady_clock;

// Where the exchanges go: one plain-HTTP origin.
struct target {
  boost::asio::ip::tcp::endpoint ep;
  std::string host;  // the Host header
  std::string base;  // a path prefix the server address carries, "" for none
};

// Why an exchange brought no reply.
enum class failure { none, descriptors, dial, reset, timeout };

struct reply {
  int status = 0;  // 0 when fail is set
  std::string body;
  failure fail = failure::none;
};

// One agent's idle connections, newest last.
struct connPool {
  struct idleConn {
    std::unique_ptr<boost::beast::tcp_stream> stream;
    steady::time_point since;
  };
  std::vector<idleConn> idle;
};

using headerList = de::http::headerList;

// POSTs body to t.base + path with the headers, from the source address
// (one of several loopback addresses, so that a large fleet does not run out
// of ephemeral ports toward one listener).
boost::asio::awaitable<reply> post(connPool& pool, const target& t,
                                   const boost::asio::ip::address& source, std::string_view path,
                                   const headerList& headers, std::string_view body);

}  // namespace de::fleet
