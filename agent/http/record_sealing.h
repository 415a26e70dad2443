// Sends a request over TLS as few large socket writes of full records.
// Written through the stream, each 16 KiB record would cost a send, a poll
// and a timer update of its own. Here the records are sealed into a buffer
// and handed on in writes of about 256 KiB; the first record carries the
// header and the start of the body, so no small record goes out alone.
#pragma once

#include <string_view>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>

namespace de::http {

// Writes the sealed bytes on the socket; the first error ends the request.
// A function and its context rather than a std::function, whose captures
// would cost an allocation on every request.
struct sendSealed {
  void* ctx;
  boost::system::error_code (*call)(void* ctx, std::string_view sealed);
};

// Seals head, then body, on the session of ssl and passes the records to
// send. Only the session's output side is pointed at the buffer, for the
// length of the call, so the stream must have nothing of its own queued.
// writer is a record writer (record_writer.h) that the caller keeps across
// requests; null makes one there. The buffer lives for one request: the heap
// keeps its memory for the next one within a cycle and hands it back between
// cycles.
boost::system::error_code sealAndSend(SSL* ssl, BIO*& writer, std::string_view head,
                                      std::string_view body, const sendSealed& send);

}  // namespace de::http
