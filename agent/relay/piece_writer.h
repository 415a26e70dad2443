// Writing a message piece by piece: the header with the first piece, then
// each piece as it comes, framed as a chunk when the header says chunked
// (the last piece then carries the closing chunk). Header and piece go out
// in one write.
//
// A write is first tried at once on the non-blocking socket, which takes the
// whole of a small message: then no operation goes through the event loop.
// Only what the socket did not take is written asynchronously.
#pragma once

#include <array>
#include <cstdio>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "agent/relay/fields.h"

namespace de::relay {

// A message as the relay parses and writes it: the body passed through in
// pieces, the fields kept as fields.h says.
template <bool isRequest>
using relayMessage =
    boost::beast::http::message<isRequest, boost::beast::http::buffer_body, relayFields>;

// The header block as it goes on the wire: start line, fields in order,
// blank line.
template <bool isRequest>
void renderHeader(const relayMessage<isRequest>& m, std::string& out);

// The plain socket under a stream, or null when writes must go through the
// stream (TLS).
inline boost::asio::ip::tcp::socket* plainSocket(boost::asio::ip::tcp::socket& s) {
  return &s;
}
inline boost::asio::ip::tcp::socket* plainSocket(boost::beast::tcp_stream& s) {
  return &s.socket();
}
template <class Stream>
boost::asio::ip::tcp::socket* plainSocket(Stream&) {
  return nullptr;
}

// Writes at once what the socket takes of bufs and returns the rest: empty
// when all went, or when ec is set. A TLS stream takes nothing this way.
template <class Stream>
std::span<boost::asio::const_buffer> sendNow(Stream& s, std::span<boost::asio::const_buffer> bufs,
                                             boost::system::error_code& ec) {
  namespace asio = boost::asio;
  asio::ip::tcp::socket* raw = plainSocket(s);
  if (!raw) return bufs;
  size_t sent = raw->write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) return {};
  while (!bufs.empty() && sent >= bufs.front().size()) {
    sent -= bufs.front().size();
    bufs = bufs.subspan(1);
  }
  if (!bufs.empty()) bufs.front() += sent;
  return bufs;
}

template <bool isRequest>
struct pieceWriter {
  explicit pieceWriter(const relayMessage<isRequest>& m) : chunked(m.chunked()) {
    renderHeader(m, header);
  }
  std::string header;  // sent with the first piece
  bool chunked;
  bool headerSent = false;
  // What writeNow left for writeRest, pointing into header, sizeLine and
  // the caller's piece.
  std::array<boost::asio::const_buffer, 5> bufs;
  std::span<boost::asio::const_buffer> rest;
  char sizeLine[20];

  // Sends the piece (and the header, the first time) as far as the socket
  // takes it at once. True when nothing is left, or ec is set; false when
  // writeRest must send the rest before the piece's memory is reused. A
  // plain function, so a write the socket takes whole costs no coroutine.
  template <class Stream>
  bool writeNow(Stream& s, const char* data, size_t n, bool last, boost::system::error_code& ec) {
    namespace asio = boost::asio;
    size_t k = 0;
    if (!headerSent) {
      bufs[k++] = asio::buffer(header);
      headerSent = true;
    }
    if (chunked && n > 0) {
      int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", n);
      bufs[k++] = asio::buffer(sizeLine, static_cast<size_t>(len));
    }
    if (n > 0) bufs[k++] = asio::buffer(data, n);
    if (chunked && n > 0) bufs[k++] = asio::buffer("\r\n", 2);
    if (chunked && last) bufs[k++] = asio::buffer("0\r\n\r\n", 5);
    ec = {};
    rest = sendNow(s, std::span(bufs.data(), k), ec);
    return ec || rest.empty();
  }

  template <class Stream>
  boost::asio::awaitable<boost::system::error_code> writeRest(Stream& s) {
    auto [ec, n] = co_await boost::asio::async_write(
        s, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
    rest = {};
    co_return ec;
  }
};

}  // namespace de::relay
