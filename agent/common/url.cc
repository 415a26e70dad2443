#include "agent/common/url.h"

#include <cctype>

#include "agent/common/text.h"

namespace de {

namespace {

bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Letters, digits and the unreserved and sub-delimiter marks: what a host
// name and a request target may both hold unescaped.
bool unreservedOrSubDelim(unsigned char c) {
  if (std::isalnum(c)) return true;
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

bool hostNameChar(unsigned char c) {
  return unreservedOrSubDelim(c) || c == '%';
}

bool ipv6Char(unsigned char c) {
  return std::isxdigit(c) || c == ':' || c == '.';
}

bool pathChar(unsigned char c) {
  return unreservedOrSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%';
}

bool queryChar(unsigned char c) {
  return pathChar(c) || c == '?';
}

error invalid(std::string_view text, std::string_view why) {
  return error::of("parse \"" + redactUrl(text) + "\": " + std::string(why));
}

}  // namespace

error splitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  auto bad = [&](std::string_view why) {
    return error::of("address " + std::string(hp) + ": " + std::string(why));
  };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == hp.size()) return bad("missing port in address");
    if (end + 1 != colon) {
      return bad(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return bad("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return bad("unexpected ']' in address");
  port = hp.substr(colon + 1);
  return {};
}

error parseUrl(std::string_view text, urlParts& out) {
  out = urlParts{};
  out.text = std::string(text);
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return invalid(text, "invalid control character in URL");
  }
  size_t colon = 0;
  while (colon < text.size() && schemeChar(text[colon], colon == 0)) ++colon;
  if (colon == 0 || colon >= text.size() || text[colon] != ':') {
    return invalid(text, "missing protocol scheme");
  }
  for (size_t i = 0; i < colon; ++i) {
    out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  out.tls = out.scheme == "https";
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return invalid(text, "no host in URL");
  rest.remove_prefix(2);

  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return invalid(text, "no host in URL");
  out.host = std::string(authority);

  // The port, when there is one, follows the last colon outside brackets.
  std::string_view name = authority, port;
  bool bracketed = authority.starts_with('[');
  size_t close = bracketed ? authority.find(']') : 0;
  if (bracketed && close == std::string_view::npos) return invalid(text, "missing ']' in host");
  std::string_view afterName = authority.substr(bracketed ? close + 1 : 0);
  if (afterName.find(':') != std::string_view::npos) {
    if (error e = splitHostPort(authority, name, port); !e.ok()) {
      return invalid(text, "invalid host: " + e.message);
    }
  } else if (bracketed) {
    if (!afterName.empty()) return invalid(text, "invalid port after host");
    name = authority.substr(1, close - 1);
  }
  if (bracketed) {
    if (name.empty()) return invalid(text, "no host in URL");
    for (unsigned char c : name) {
      if (!ipv6Char(c)) return invalid(text, "invalid IPv6 host");
    }
  } else {
    for (unsigned char c : name) {
      if (!hostNameChar(c)) return invalid(text, "invalid character in host name");
    }
  }
  out.hostname = std::string(name);

  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) ||
          (value = value * 10 + (c - '0')) > 65535) {
        return invalid(text, "invalid port \"" + std::string(port) + "\"");
      }
    }
    out.port = std::string(port);
    out.portNumber = static_cast<uint16_t>(value);
  } else {
    out.port = out.tls ? "443" : "80";
    out.portNumber = out.tls ? 443 : 80;
  }

  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(path.size());
  if (!percentDecode(path, out.path)) return invalid(text, "invalid URL escape in path");
  appendPercentEncoded(out.escapedPath, path, pathChar);
  if (rest.starts_with("?")) {
    std::string_view query = rest.substr(1, rest.find('#') - 1);
    appendPercentEncoded(out.query, query, queryChar);
  }
  return {};
}

std::string requestTarget(const urlParts& u) {
  // The path is empty or rooted: the host part ends at the first '/'.
  std::string out = u.escapedPath.empty() ? "/" : u.escapedPath;
  if (!u.query.empty()) out.append(1, '?').append(u.query);
  return out;
}

std::string redactUrl(std::string_view text) {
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

}  // namespace de
