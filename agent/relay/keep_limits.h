// How long an agent may keep its connection to the relay: at most a number
// of requests, and at most a time (drawn per connection between half and all
// of the limit). The reply to the last request says "Connection: close" and
// the connection closes once it has gone, so agents come back through the
// balancer in front of a relay tier and a relay that restarted gets its share
// again within minutes. Nothing is cut: an idle connection is never closed
// under an agent that may be sending.
//
// The limits are read once at start, in relay mode, from the environment
// (the option listing is fixed), and each connection keeps its own count in
// its record: no allocation and no lock per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>

namespace de::relay {

using steadyTime = std::chrono::steady_clock::time_point;

inline constexpr const char* kMaxRequestsVariable = "DIRIVER_EDIVU_RELAY_MAX_REQUESTS";
inline constexpr const char* kMaxAgeVariable = "DIRIVER_EDIVU_RELAY_MAX_AGE";

// An agent sends two or three requests a 5-second cycle: 100 requests is
// about three minutes of one agent's traffic, and an age drawn between 60
// and 120 s recycles a whole tier within two minutes.
inline constexpr uint32_t kDefaultMaxRequests = 100;
inline constexpr std::chrono::milliseconds kDefaultMaxAge = std::chrono::seconds(120);

struct keepLimits {
  uint32_t maxRequests = kDefaultMaxRequests;         // 0: no count limit
  std::chrono::milliseconds maxAge = kDefaultMaxAge;  // 0: no time limit
};

// A request count: decimal digits, white space around them allowed, at most
// a billion. False for anything else.
bool parseMaxRequests(std::string_view text, uint32_t& out);
// Seconds: decimal digits with an optional fraction (kept to milliseconds),
// white space around them allowed, at most a billion. False for anything
// else, and for a time above zero but under a millisecond (only zero itself
// turns the limit off).
bool parseMaxAge(std::string_view text, std::chrono::milliseconds& out);

// The limits from the environment; an unset or empty variable leaves the
// default, and an invalid value is named in one "[!]" log line and leaves
// the default too.
keepLimits readKeepLimits();

// One connection's share of the limits, kept in the connection's record.
struct connQuota {
  uint32_t served = 0;
  uint32_t maxRequests = 0;                 // 0: no count limit
  steadyTime retireAt = steadyTime::max();  // from here on, the next reply is the last
};

// The quota of a connection accepted at `now`: its time limit drawn
// uniformly between half and all of the maximum, so that agents that
// connected together (after a relay restarted) do not all come back
// together again.
connQuota startQuota(const keepLimits& limits, std::minstd_rand& rng, steadyTime now);

// Counts one request; true when its reply is to be the connection's last.
bool lastRequest(connQuota& q, steadyTime now);

}  // namespace de::relay
