// Request paths at the relay: decoding, the canonical form and the endpoint
// filter must hold their invariants for any bytes an agent (or an attacker
// on the site network) can put in a request line.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/relay/path.h"

using namespace de::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  std::string decoded;
  if (!decodePath(raw, decoded)) return 0;

  // A path the relay takes as plain has no separator, parameter or control
  // byte that another server could read otherwise, however it came escaped.
  if (!ambiguousPath(raw, decoded)) {
    for (unsigned char c : decoded) {
      if (c == '\\' || c == ';' || c < 0x20 || c == 0x7f) abort();
    }
    std::string lower(raw);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* escaped : {"%2e", "%2f", "%5c", "%25", "%c0", "%c1"}) {
      if (lower.find(escaped) != std::string::npos) abort();
    }
  }

  std::string canon = canonicalPath(decoded);
  // The canonical form is canonical, stable, and the identity on canonical paths.
  if (!isCanonicalPath(canon)) abort();
  if (canonicalPath(canon) != canon) abort();
  if (isCanonicalPath(decoded) && canon != decoded) abort();
  // No path that passes the filter after canonicalisation climbs out of it.
  if (allowedPath(canon) &&
      (canon.find("/../") != std::string::npos || canon.find("/./") != std::string::npos ||
       canon.find("//") != std::string::npos)) {
    abort();
  }

  // What goes back in a Location header decodes to the same path and is
  // already canonical once decoded, so a redirect never loops.
  std::string location = escapePath(canon);
  std::string back;
  if (!decodePath(location, back) || back != canon) abort();
  if (location.find_first_of(" \r\n\t?#\"") != std::string::npos) abort();
  return 0;
}
