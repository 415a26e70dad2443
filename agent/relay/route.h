// The routing decision on a request target: what the relay does with a
// request given only its method and target, before any body is read. A pure
// function, so that it can be fuzzed and tested without a connection.
#pragma once

#include <string>
#include <string_view>

#include <ostream>  // boost/core/detail/string_view.hpp needs it before verb.hpp

#include <boost/beast/http/verb.hpp>

namespace de::relay {

struct targetRoute {
  enum { forward, redirect, notFound, badRequest, asterisk } action = badRequest;
  std::string location{};               // for redirect: canonical path and query
  std::string_view rawPath{}, query{};  // for forward: views into the target
};

// Forwards a canonical, decoded path that names an agent endpoint; a path
// that a server could read otherwise (ambiguousPath) is not found; a path
// that is not canonical is redirected to its canonical form, except under
// CONNECT, which is never redirected and whose non-canonical paths are not
// found; anything outside the endpoints is not found; a target that cannot
// be split or decoded is a bad request. "OPTIONS *" is answered by the relay.
targetRoute routeTarget(boost::beast::http::verb method, std::string_view target);

}  // namespace de::relay
