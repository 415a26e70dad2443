// The answers the relay gives itself (404, 301, 400, 502 and the like), as
// complete HTTP/1.1 responses ready to write in one go.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace de::relay {

// What the reply says about the agent's connection.
enum class connHeader {
  none,       // HTTP/1.1 keep-alive: nothing to say
  close,      // "Connection: close"
  keepAlive,  // "Connection: keep-alive", for an HTTP/1.0 agent that asked for it
};

struct ownReply {
  std::string_view status{};       // "404 Not Found"
  std::string_view location{};     // Location header, when not empty
  std::string_view contentType{};  // Content-Type header, when not empty
  std::string_view body{};
  connHeader conn = connHeader::none;
  bool headOnly = false;  // a reply to HEAD: the body's length, not the body
};

// The response bytes, with Date and Content-Length.
std::string renderReply(const ownReply& r);

// Writes the reply; false when the agent's side failed.
boost::asio::awaitable<bool> writeOwn(boost::asio::ip::tcp::socket& s, const ownReply& r);

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current second.
std::string_view httpDate();

}  // namespace de::relay
