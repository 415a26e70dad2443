// What a listener that serves pages trades with its handler: the request's
// headers by name, beyond the ones every request record carries, and an
// answer that says its own type and headers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace de::central {

// The value of a request header by name (the first when repeated), or empty.
using headerLookup = std::function<std::string_view(std::string_view name)>;

struct webReply {
  unsigned status = 200;
  std::string body;
  std::string note;  // extra words for the request log; never a secret
  std::string contentType = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace de::central
