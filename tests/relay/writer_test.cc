// The relay writes message headers itself; they must come out byte for byte
// as Beast's own serializer writes them.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/serializer.hpp>

#include "agent/relay/piece_writer.h"

using namespace de::relay;
namespace http = boost::beast::http;

namespace {

template <bool isRequest>
std::string beastHeader(relayMessage<isRequest>& m) {
  http::serializer<isRequest, http::buffer_body, relayFields> sr(m);
  sr.split(true);
  std::string out;
  boost::beast::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
    if (ec) break;
  }
  return out;
}

}  // namespace

TEST(RelayWriter, HeaderMatchesBeast) {
  relayMessage<true> req{http::verb::post, "/api/ingest?x=1&y=%20", 11};
  req.set(http::field::host, "central.example:8443");
  req.insert("x-nydo-key", "k1");
  req.insert("X-Forwarded-For", "10.0.0.1, 127.0.0.1");
  req.insert("Empty", "");
  req.set(http::field::content_length, "1024");
  std::string mine;
  renderHeader(req, mine);
  EXPECT_EQ(mine, beastHeader(req));
  EXPECT_TRUE(mine.starts_with("POST /api/ingest?x=1&y=%20 HTTP/1.1\r\nHost: central"));

  relayMessage<true> odd;
  odd.method_string("PROPFIND");
  odd.target("/x");
  odd.version(10);
  renderHeader(odd, mine);
  EXPECT_EQ(mine, beastHeader(odd));

  struct {
    unsigned status;
    const char* reason;  // as the server sent it; empty for none
  } replies[] = {{200, "OK"}, {404, ""}, {299, ""}, {502, "Gateway Trouble"}, {101, "Switching"}};
  for (auto r : replies) {
    relayMessage<false> res;
    res.result(r.status);
    res.reason(r.reason);
    res.version(11);
    res.set(http::field::content_type, "application/json");
    res.chunked(true);
    renderHeader(res, mine);
    EXPECT_EQ(mine, beastHeader(res)) << r.status;
  }
}
