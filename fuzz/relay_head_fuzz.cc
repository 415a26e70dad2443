// A request head at the relay's door: whatever the parser accepts and the
// framing checks let through, the routing decision never forwards a path
// that is not canonical, lies outside the agent endpoints or that a server
// could read otherwise, never redirects a CONNECT, and redirects only to a
// canonical path. A head that passes the checks has a Connection that names
// none of the headers the relay relies on.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "agent/relay/fields.h"
#include "agent/relay/framing.h"
#include "agent/relay/path.h"
#include "agent/relay/route.h"

using namespace de::relay;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::buffer_body, fieldAllocator<char>> p;
  p.header_limit(64 * 1024);
  p.body_limit(boost::none);
  boost::system::error_code ec;
  size_t n = p.put(boost::asio::buffer(data, size), ec);
  if (ec || !p.is_header_done()) return 0;
  std::string_view head(reinterpret_cast<const char*>(data), n);
  if (foldsLines(head) || checkFraming(p.get()) != framing::ok) return 0;
  for (const auto& f : p.get()) {
    if (f.name() != http::field::connection) continue;
    std::string folded(f.value());
    for (char& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* relied : {"content-length", "transfer-encoding", "host", "x-forwarded-for"}) {
      // A listed name stands between separators (commas, spaces, tabs).
      for (size_t at = folded.find(relied); at != std::string::npos;
           at = folded.find(relied, at + 1)) {
        size_t end = at + std::strlen(relied);
        bool before = at == 0 || std::strchr(", \t", folded[at - 1]);
        bool after = end == folded.size() || std::strchr(", \t", folded[end]);
        if (before && after) abort();
      }
    }
  }

  const http::verb method = p.get().method();
  targetRoute r = routeTarget(method, p.get().target());
  std::string decoded;
  switch (r.action) {
    case targetRoute::forward:
      if (!decodePath(r.rawPath, decoded)) abort();
      if (!isCanonicalPath(decoded) || !allowedPath(decoded)) abort();
      if (ambiguousPath(r.rawPath, decoded)) abort();
      break;
    case targetRoute::redirect: {
      if (method == http::verb::connect) abort();
      std::string_view path = std::string_view(r.location).substr(0, r.location.find('?'));
      if (!decodePath(path, decoded) || !isCanonicalPath(decoded)) abort();
      break;
    }
    case targetRoute::notFound:
    case targetRoute::badRequest:
    case targetRoute::asterisk:
      break;
  }
  return 0;
}
