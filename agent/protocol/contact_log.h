// What the agent last heard from the server, whatever the request was: the
// time of the last exchange answered 2xx, the time and text of the last one
// that was not. The runtime writes it down so that a local status reader can
// tell a quiet agent from one that cannot reach the server, which the log
// alone does not show (heartbeats and polls log nothing).
#pragma once

#include <string>

namespace de::protocol {

struct exchangeReply;

struct contactLog {
  double ok = 0;      // Unix seconds of the last exchange answered 2xx; 0: none
  double failed = 0;  // Unix seconds of the last other one; 0: none
  std::string error;  // why that one failed
  // Which came last: whole seconds cannot tell two outcomes of one second apart.
  bool any = false;
  bool failing = false;
};

// The failure a reply stands for: "" for a 2xx reply, the error's message
// when no reply came, else "HTTP <status>" and, when the reply has a body,
// ": " and its first 160 bytes after trimming.
std::string exchangeFailure(const exchangeReply& r);

// Records one exchange's outcome at `now`.
void noteExchange(contactLog& log, const exchangeReply& r, double now);

}  // namespace de::protocol
