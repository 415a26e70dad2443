#include "agent/relay/route.h"

#include "agent/relay/path.h"

namespace de::relay {

namespace http = boost::beast::http;

namespace {

// Splits the request target into path and query. Origin form is the rule;
// the absolute form is accepted, and CONNECT's authority form has no path.
bool splitTarget(std::string_view target, http::verb method, std::string_view& path,
                 std::string_view& query) {
  query = {};
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos && scheme > 0 && target.find_first_of("/?") > scheme) {
      size_t slash = target.find_first_of("/?", scheme + 3);
      target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
    } else if (method == http::verb::connect) {
      path = {};
      return true;
    } else {
      return false;
    }
  }
  size_t q = target.find('?');
  path = target.substr(0, q);
  if (q != std::string_view::npos) query = target.substr(q + 1);
  return true;
}

}  // namespace

targetRoute routeTarget(http::verb method, std::string_view target) {
  targetRoute r;
  if (target == "*" && method == http::verb::options) {
    r.action = targetRoute::asterisk;
    return r;
  }
  std::string_view rawPath, query;
  if (!splitTarget(target, method, rawPath, query)) return r;

  std::string decodedBuf;
  std::string_view decoded = rawPath;
  if (rawPath.find('%') != std::string_view::npos) {
    if (!decodePath(rawPath, decodedBuf)) return r;
    decoded = decodedBuf;
  }

  // Before the canonical form: resolving an escaped ".." into a redirect
  // would treat it as the relay reads it, not as every server would.
  if (ambiguousPath(rawPath, decoded)) {
    r.action = targetRoute::notFound;
    return r;
  }
  if (!isCanonicalPath(decoded)) {
    // A redirect would invite a CONNECT client to follow it elsewhere, and
    // passing the path on as it came lets ".." climb out of the agent
    // endpoints on a server that resolves it: such a CONNECT goes nowhere.
    if (method == http::verb::connect) {
      r.action = targetRoute::notFound;
      return r;
    }
    r.action = targetRoute::redirect;
    r.location = escapePath(canonicalPath(decoded));
    if (!query.empty()) {
      r.location += '?';
      r.location += query;
    }
    return r;
  }
  if (!allowedPath(decoded)) {
    r.action = targetRoute::notFound;
    return r;
  }
  r.action = targetRoute::forward;
  r.rawPath = rawPath;
  r.query = query;
  return r;
}

}  // namespace de::relay
