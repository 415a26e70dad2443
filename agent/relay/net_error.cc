#include "agent/relay/net_error.h"

#include <cctype>

namespace de::relay {

std::string netMessage(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && std::isupper(static_cast<unsigned char>(m[0])) &&
      (m.size() < 2 || !std::isupper(static_cast<unsigned char>(m[1])))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

std::string netError(std::string_view what, const boost::system::error_code& ec) {
  std::string out(what);
  out += ": ";
  out += netMessage(ec);
  return out;
}

}  // namespace de::relay
