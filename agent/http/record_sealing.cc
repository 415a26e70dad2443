#include "agent/http/record_sealing.h"

#include <openssl/err.h>

#include <algorithm>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "agent/http/record_writer.h"

namespace de::http {

using errc = boost::system::error_code;

errc sealAndSend(SSL* ssl, BIO*& writer, std::string_view head, std::string_view body,
                 const sendSealed& send) {
  namespace net = boost::asio;
  constexpr size_t kRecord = 16 * 1024, kSealed = 256 * 1024;
  if (!writer) {
    writer = newRecordWriter();
    if (!writer) return net::error::no_memory;
  }
  BIO* wire = SSL_get_wbio(ssl);
  if (!wire || BIO_ctrl_wpending(wire) != 0 || !BIO_up_ref(wire)) return net::error::no_memory;
  if (!BIO_up_ref(writer)) {
    BIO_free(wire);
    return net::error::no_memory;
  }
  std::string sealed;
  // Records add a few dozen bytes each to what they carry.
  sealed.reserve(std::min(head.size() + body.size(), kSealed) + kRecord);
  writeRecordsTo(writer, &sealed);
  SSL_set0_wbio(ssl, writer);  // drops the session's own reference to `wire`
  auto seal = [&](const char* p, size_t n) -> errc {
    while (n > 0) {
      size_t done = 0;
      if (SSL_write_ex(ssl, p, n, &done) != 1) {
        return errc(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
      }
      p += done;
      n -= done;
    }
    return {};
  };
  auto flush = [&]() -> errc {
    if (sealed.empty()) return {};
    errc ec = send.call(send.ctx, sealed);
    sealed.clear();
    return ec;
  };
  std::string first(head);
  size_t lead = first.size() < kRecord ? std::min(body.size(), kRecord - first.size()) : 0;
  first.append(body.substr(0, lead));
  body.remove_prefix(lead);
  errc ec = seal(first.data(), first.size());
  // Each write carries about kSealed bytes; the first also the header's record.
  while (!ec && !body.empty()) {
    size_t n = std::min(body.size(), kSealed - std::min(sealed.size(), kRecord));
    ec = seal(body.data(), n);
    body.remove_prefix(n);
    if (!ec) ec = flush();
  }
  if (!ec) ec = flush();
  SSL_set0_wbio(ssl, wire);  // takes our reference back and drops the session's to writer
  writeRecordsTo(writer, nullptr);
  return ec;
}

}  // namespace de::http
