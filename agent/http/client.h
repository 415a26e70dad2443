// The HTTP client that carries every exchange with the central server: POST
// of an in-memory body over http or https, gzip replies decoded, a bounded
// reply, one overall time limit per request and a small pool of idle
// connections. No proxy is consulted and no redirect is followed.
//
// One client serves the agent for its whole life. `send` is synchronous and
// is called from one thread at a time; the client's own helper thread only
// closes idle connections whose idle time ran out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/common/error.h"

namespace de::http {

class client;

struct clientSettings {
  bool insecure = false;                          // no certificate chain or host-name check
  std::chrono::milliseconds timeout{30'000};      // connect to end of reply
  size_t maxIdle = 2;                             // idle connections kept, all hosts together
  std::chrono::milliseconds idleTimeout{90'000};  // an idle connection is closed after this
  size_t replyLimit = 1 << 20;                    // decoded reply bytes kept
};

// The client of the agent: the settings above with the given TLS choice.
std::shared_ptr<client> newClient(bool insecure);
std::shared_ptr<client> newClient(const clientSettings& settings);

struct response {
  int status = 0;    // 0 when err is set
  std::string body;  // at most replyLimit decoded bytes; empty when err is set
  error err;         // set only when no reply status line arrived
  std::string date;  // the reply's Date header as sent; empty when it had none
};

using headerList = std::vector<std::pair<std::string, std::string>>;

// The longest header value the client can send: the HTTP library keeps a
// field's length, with its line ending, in 16 bits.
constexpr size_t kMaxHeaderValue = 65533;

// True when the text can go on the wire as one header value: within the
// length above and without a control character other than tab (a line break
// would end the field, and the rest would read as fields of its own).
bool sendableHeaderValue(std::string_view value);

// Sends one POST of body to url with the headers set in order (a repeated name replaces
// the earlier value). Host, Content-Length and Accept-Encoding: gzip are
// added by the client. A header value that cannot be sent is an error and
// nothing is sent. Any status is a reply; a failure after the status line
// ends the body where it stopped and is not an error. An unusable URL is an
// error and nothing is sent: one that does not parse, or whose scheme is
// neither http nor https.
response send(client& c, const std::string& url, const headerList& headers, std::string_view body);

}  // namespace de::http
