#include "agent/relay/framing.h"

#include <boost/beast/core/string.hpp>

#include "agent/relay/headers.h"

namespace de::relay {

namespace http = boost::beast::http;

bool foldsLines(std::string_view header) {
  for (size_t i = header.find("\r\n"); i != std::string_view::npos;
       i = header.find("\r\n", i + 2)) {
    if (i + 2 < header.size() && (header[i + 2] == ' ' || header[i + 2] == '\t')) return true;
  }
  return false;
}

framing checkFraming(const http::request_header<relayFields>& h) {
  if (h.version() != 10 && h.version() != 11) return framing::badVersion;

  // One pass over the few fields, comparing their codes: cheaper than a
  // lookup by name for each.
  size_t lengths = 0, codings = 0, hosts = 0;
  bool dropsRelayHeader = false;
  std::string_view length, coding;
  for (const auto& f : h) {
    switch (f.name()) {
      case http::field::content_length:
        ++lengths;
        length = f.value();
        break;
      case http::field::transfer_encoding:
        ++codings;
        coding = f.value();
        break;
      case http::field::host:
        ++hosts;
        break;
      case http::field::connection:
        dropsRelayHeader = dropsRelayHeader || namesRelayHeader(f.value());
        break;
      default:
        break;
    }
  }
  if (dropsRelayHeader) return framing::bad;
  if (lengths > 1 || codings > 1) return framing::bad;
  if (lengths == 1 && codings == 1) return framing::bad;
  if (lengths == 1 && length.find(',') != std::string_view::npos) return framing::bad;
  if (codings == 1) {
    if (h.version() == 10) return framing::bad;
    if (!boost::beast::iequals(trimOws(coding), "chunked")) return framing::bad;
  }

  if (hosts > 1 || (h.version() == 11 && hosts == 0)) return framing::bad;
  return framing::ok;
}

}  // namespace de::relay
