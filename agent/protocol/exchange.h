// The link to the central server and one exchange over it: a POST of a JSON
// body to an endpoint path under the server address, authenticated by a
// bearer token or by a request signature, with a bounded reply.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/common/error.h"
#include "agent/http/client.h"
#include "agent/machine/identity.h"
#include "agent/protocol/contact_log.h"
#include "agent/protocol/key_store.h"
#include "agent/protocol/server_clock.h"

namespace de::protocol {

// Where the server is, who this machine is, and the one HTTP client that
// carries every exchange.
struct centralLink {
  std::string server;                    // base URL without trailing '/'
  identity ident;                        // OS names, agent id, local IP
  std::string host;                      // host name, "" when unreadable
  std::shared_ptr<http::client> client;  // kept for the life of the process
  // Where every exchange's outcome is noted; none: not noted.
  std::shared_ptr<contactLog> contact;
  // Every reply's Date is held against this machine's clock; none: not done.
  std::shared_ptr<serverClock> clock;
};

struct exchangeReply {
  std::string body;  // at most 1 MiB of decoded reply
  int status = 0;    // 0 with err set when no status line came
  error err;
};

// The headers of a request to the endpoint path, in the order they are sent:
// content type, user agent, then the bearer token when token is set, or the
// signature of body made with k now (fresh time and nonce) when k is set.
http::headerList requestHeaders(std::string_view path, std::string_view body,
                                std::string_view token, const key* k);

// `do`: token empty or key null select the authentication; never both. The
// outcome goes to the link's contact log when it has one, and the reply's
// Date to its clock watch.
exchangeReply doExchange(const centralLink& link, std::string_view path, std::string_view body,
                         std::string_view token, const key* k);

// The four signature headers of a signed request.
struct signature {
  std::string keyID, ts, nonce, sig;
};

// Signs body for the endpoint path with the key's secret at Unix time `now`
// with the given 18 random bytes (each byte's low 6 bits pick a nonce letter).
signature signWith(std::string_view path, std::string_view body, const key& k, int64_t now,
                   const std::array<unsigned char, 18>& random);
// signWith with the current time and fresh random bytes.
signature sign(std::string_view path, std::string_view body, const key& k);

}  // namespace de::protocol
