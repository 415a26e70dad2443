#include "agent/relay/path.h"

#include "agent/common/text.h"
#include "agent/json/utf8.h"

namespace de::relay {

namespace {

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
  }
  return false;
}

bool dotElement(std::string_view e) {
  return e == "." || e == "..";
}

struct pattern {
  std::string_view text;
  bool prefix;  // a pattern ending in "/" covers everything below it
};

constexpr pattern kAllowed[] = {
    {"/api/ingest", false},
    {"/api/agent/", true},
    {"/agent/", true},
    {"/health", false},
};

}  // namespace

bool decodePath(std::string_view escaped, std::string& out) {
  return percentDecode(escaped, out);
}

bool ambiguousPath(std::string_view raw, std::string_view decoded) {
  for (size_t i = raw.find('%'); i != std::string_view::npos; i = raw.find('%', i + 1)) {
    int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(raw[i + 2]) : -1;
    if (lo < 0) return true;
    switch (hi * 16 + lo) {
      case '.':
      case '/':
      case '\\':
      case '%':
        return true;
    }
  }
  const auto* p = reinterpret_cast<const unsigned char*>(decoded.data());
  for (size_t i = 0, n = decoded.size(); i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f || c == '\\' || c == ';') return true;
      ++i;
      continue;
    }
    size_t len = json::utf8Len(p + i, n - i);
    if (len == 0) return true;
    if (c == 0xC2 && p[i + 1] <= 0x9F) return true;  // U+0080-U+009F
    i += len;
  }
  return false;
}

bool isCanonicalPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) return !dotElement(path.substr(start));
    std::string_view element = path.substr(start, slash - start);
    if (element.empty() || dotElement(element)) return false;
    start = slash + 1;
  }
}

std::string canonicalPath(std::string_view path) {
  std::string out = "/";
  size_t r = 0, n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
      continue;
    }
    size_t end = path.find('/', r);
    if (end == std::string_view::npos) end = n;
    std::string_view element = path.substr(r, end - r);
    r = end;
    if (element == ".") continue;
    if (element == "..") {
      // Back up over the last element; the root stays.
      size_t cut = out.rfind('/', out.size() - 1);
      out.resize(cut == 0 ? 1 : cut);
      continue;
    }
    if (out.size() > 1) out += '/';
    out.append(element);
  }
  if (!path.empty() && path.back() == '/' && out.size() > 1) out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  appendPercentEncoded(out, path, keptInPath);
  return out;
}

bool allowedPath(std::string_view path) {
  for (const pattern& p : kAllowed) {
    if (p.prefix ? path.starts_with(p.text) : path == p.text) return true;
  }
  return false;
}

}  // namespace de::relay
