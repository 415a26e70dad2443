#include "agent/relay/target.h"

namespace de::relay {

void appendJoinedPath(std::string& out, std::string_view base, std::string_view path) {
  bool baseSlash = base.ends_with('/');
  bool pathSlash = path.starts_with('/');
  out.append(base);
  if (baseSlash && pathSlash) {
    out.append(path.substr(1));
  } else if (!baseSlash && !pathSlash) {
    out += '/';
    out.append(path);
  } else {
    out.append(path);
  }
}

void appendJoinedQuery(std::string& out, std::string_view base, std::string_view query) {
  if (base.empty() && query.empty()) return;
  out += '?';
  out.append(base);
  if (!base.empty() && !query.empty()) out += '&';
  out.append(query);
}

}  // namespace de::relay
