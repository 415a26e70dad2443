#include "agent/relay/central_url.h"

#include <cctype>

#include "agent/relay/path.h"

namespace de::relay {

namespace {

bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Letters, digits and the unreserved and sub-delimiter marks: what a host
// name and a request target may both hold unescaped.
bool unreservedOrSubDelim(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
  }
  return false;
}

bool ipv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// Bytes that may stand unescaped in a request target's path or query.
bool targetChar(char c, bool query) {
  if (unreservedOrSubDelim(c)) return true;
  switch (c) {
    case ':':
    case '@':
    case '/':
    case '%':
      return true;
    case '?':
      return query;
  }
  return false;
}

// Escapes what may not go on the wire as written (a space, say); escapes
// already present are kept.
std::string wireForm(std::string_view s, bool query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (targetChar(static_cast<char>(c), query)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

error invalid(std::string_view why) {
  return error::of(std::string(why));
}

}  // namespace

error parseCentralUrl(std::string_view text, centralUrl& out) {
  out = centralUrl{};
  out.text = std::string(text);
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return invalid("invalid control character in URL");
  }
  size_t colon = 0;
  while (colon < text.size() && schemeChar(text[colon], colon == 0)) ++colon;
  if (colon == 0 || colon >= text.size() || text[colon] != ':') return invalid("missing scheme");
  for (size_t i = 0; i < colon; ++i) {
    out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return invalid("missing host");
  rest.remove_prefix(2);

  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  out.host = std::string(authority);

  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    std::string_view literal = authority.substr(1, close - 1);
    if (literal.empty()) return invalid("missing host");
    for (char c : literal) {
      if (!ipv6Char(c)) return invalid("invalid IPv6 host");
    }
    out.hostname = std::string(literal);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid("invalid port after host");
      port = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    std::string_view name = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    // ":8080" is a host part: an empty name with a port means this machine.
    if (authority.empty()) return invalid("missing host");
    for (char ch : name) {
      if (!unreservedOrSubDelim(ch)) return invalid("invalid character in host name");
    }
    out.hostname = std::string(name);
  }
  if (authority.find(':') != std::string_view::npos && !authority.starts_with("[") &&
      authority.find(':') != authority.rfind(':')) {
    return invalid("too many colons in host");
  }
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return invalid("invalid port");
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return invalid("invalid port");
    }
    out.port = std::string(port);
    out.portNumber = static_cast<uint16_t>(value);
  } else {
    out.port = out.scheme == "https" ? "443" : "80";
    out.portNumber = out.scheme == "https" ? 443 : 80;
  }
  out.tls = out.scheme == "https";

  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(path.size());
  if (!decodePath(path, out.path)) return invalid("invalid URL escape in path");
  out.escapedPath = wireForm(path, false);
  if (rest.starts_with("?")) {
    std::string_view query = rest.substr(
        1, rest.find('#') == std::string_view::npos ? std::string_view::npos : rest.find('#') - 1);
    out.query = wireForm(query, true);
  }
  return {};
}

std::string redactedUrl(std::string_view text) {
  std::string out(text);
  size_t start = out.find("://");
  if (start == std::string::npos) return out;
  start += 3;
  size_t end = out.find_first_of("/?#", start);
  if (end == std::string::npos) end = out.size();
  size_t at = out.rfind('@', end);
  if (at == std::string::npos || at < start) return out;
  size_t colon = out.find(':', start);
  if (colon == std::string::npos || colon > at) return out;
  out.replace(colon + 1, at - colon - 1, "xxxxx");
  return out;
}

}  // namespace de::relay
