#include "agent/relay/headers.h"

#include <string>

#include <boost/beast/core/string.hpp>

namespace de::relay {

namespace http = boost::beast::http;

namespace {

bool hopByHop(http::field name) {
  switch (name) {
    case http::field::connection:
    case http::field::proxy_connection:
    case http::field::keep_alive:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

template <class Fn>
void forEachToken(std::string_view value, Fn&& fn) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = trimOws(value.substr(0, comma));
    if (!token.empty()) fn(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Headers the relay sets or reads itself. Te is not among them although the
// relay reads it: a client that sends Te must name it in Connection, and the
// relay reads it before the hop-by-hop headers go.
bool relayHeader(std::string_view name) {
  switch (http::string_to_field(name)) {
    case http::field::content_length:
    case http::field::transfer_encoding:
    case http::field::host:
    case http::field::expect:
      return true;
    case http::field::unknown:
      return boost::beast::iequals(name, "X-Forwarded-For");
    default:
      return false;
  }
}

}  // namespace

bool namesRelayHeader(std::string_view connection) {
  bool named = false;
  forEachToken(connection, [&](std::string_view token) {
    if (relayHeader(token)) named = true;
  });
  return named;
}

bool hasToken(std::string_view value, std::string_view token) {
  bool found = false;
  forEachToken(value, [&](std::string_view t) {
    if (boost::beast::iequals(t, token)) found = true;
  });
  return found;
}

bool hasField(const relayFields& f, http::field name) {
  for (const auto& field : f) {
    if (field.name() == name) return true;
  }
  return false;
}

void removeHopByHop(relayFields& f) {
  // The names Connection lists are copied first: erasing a field frees the
  // text a view into Connection would point at. The fields are few, and a
  // pass over them comparing codes costs less than a lookup by name.
  std::string named;
  for (const auto& field : f) {
    if (field.name() != http::field::connection) continue;
    named.append(field.value());
    named += ',';
  }
  if (!named.empty()) {
    forEachToken(named, [&](std::string_view token) { f.erase(token); });
  }
  for (auto it = f.begin(); it != f.end();) {
    if (hopByHop(it->name())) {
      it = f.erase(it);
    } else {
      ++it;
    }
  }
}

void rewriteRequestHeaders(relayFields& f, std::string_view host, std::string_view clientIp) {
  // What the rewrite needs from the agent's fields, in one pass over them.
  constexpr std::string_view kForwardedFor = "X-Forwarded-For";
  bool trailers = false;
  bool forwarded = false;
  std::string chain;
  for (const auto& field : f) {
    if (field.name() == http::field::te) {
      if (hasToken(field.value(), "trailers")) trailers = true;
    } else if (field.name() == http::field::unknown &&
               boost::beast::iequals(field.name_string(), kForwardedFor)) {
      forwarded = true;
      chain.append(field.value());
      chain += ", ";
    }
  }
  removeHopByHop(f);
  if (trailers) f.set(http::field::te, "trailers");
  f.set(http::field::host, host);

  if (!forwarded) {
    f.insert(kForwardedFor, clientIp);
    return;
  }
  chain.append(clientIp);
  f.set(kForwardedFor, chain);
}

}  // namespace de::relay
