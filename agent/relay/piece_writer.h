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

namespace de::relay {

// The header block as it goes on the wire: start line, fields in order,
// blank line.
template <bool isRequest>
void renderHeader(const boost::beast::http::message<isRequest, boost::beast::http::buffer_body>& m,
                  std::string& out);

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
  explicit pieceWriter(
      const boost::beast::http::message<isRequest, boost::beast::http::buffer_body>& m)
      : chunked(m.chunked()) {
    renderHeader(m, header);
  }
  std::string header;  // sent with the first piece
  bool chunked;
  bool headerSent = false;

  template <class Stream>
  boost::asio::awaitable<boost::system::error_code> write(Stream& s, const char* data, size_t n,
                                                          bool last) {
    namespace asio = boost::asio;
    std::array<asio::const_buffer, 5> bufs;
    size_t k = 0;
    if (!headerSent) {
      bufs[k++] = asio::buffer(header);
      headerSent = true;
    }
    char size[20];
    if (chunked && n > 0) {
      int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
      bufs[k++] = asio::buffer(size, static_cast<size_t>(len));
    }
    if (n > 0) bufs[k++] = asio::buffer(data, n);
    if (chunked && n > 0) bufs[k++] = asio::buffer("\r\n", 2);
    if (chunked && last) bufs[k++] = asio::buffer("0\r\n\r\n", 5);
    boost::system::error_code ec;
    auto rest = sendNow(s, std::span(bufs.data(), k), ec);
    if (ec || rest.empty()) co_return ec;
    auto [wec, wn] = co_await asio::async_write(s, rest, asio::as_tuple(asio::use_awaitable));
    co_return wec;
  }
};

}  // namespace de::relay
