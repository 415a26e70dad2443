// The relay's per-request failure lines ("central indisponível", and the
// agent's own failures, kept apart so that they never read as the central
// server's: the service's status judges the relay by the first): the texts
// in them that came from outside (the path, error texts) are escaped and cut
// for one log line, and each peer address has a small allowance of lines, so
// that no peer can fill the log (and, under the service, the disk) with
// failures it provokes at will. Lines left out are counted: the count goes to
// the log with the peer's next line, or with the periodic report. The table
// of peers has a fixed size, so a caller costs no memory of its own; a peer
// pushed out of it keeps its count in a shared one. Safe from any thread: one
// lock, taken only when a request has failed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace de::relay {

using failureClock = std::chrono::steady_clock;

// One peer may write this many lines at once, then this many a second.
inline constexpr double kPeerLineBurst = 10;
inline constexpr double kPeerLinesPerSecond = 2;
// All peers together, so that many addresses (an IPv6 prefix) cannot add
// their allowances up without bound.
inline constexpr double kAllLineBurst = 100;
inline constexpr double kAllLinesPerSecond = 20;
// Peers tracked at once; the one seen longest ago gives its place up.
inline constexpr size_t kFailurePeers = 256;
// How often counts not yet logged are reported.
inline constexpr auto kOmittedReportEvery = std::chrono::seconds(5);
// The longest piece of an outside text a line shows.
inline constexpr size_t kLoggedTextMax = 512;

struct peerAllowance {
  std::string ip;
  double tokens = 0;
  failureClock::time_point seen{};  // its last line, written or left out
  uint64_t omitted = 0;             // left out since its last line was written
};

struct failureLog {
  std::mutex mu;
  std::array<peerAllowance, kFailurePeers> peers;
  size_t used = 0;
  double allTokens = kAllLineBurst;
  failureClock::time_point allSeen{};
  uint64_t omittedElsewhere = 0;  // counts of peers that gave their place up
  uint64_t peersElsewhere = 0;
};

struct lineVerdict {
  bool write = false;
  uint64_t omitted = 0;  // the peer's lines left out before this one, now reported
};

// Takes one line from the peer's allowance (and the shared one).
lineVerdict passLine(failureLog& g, std::string_view ip, failureClock::time_point now);

struct omittedCount {
  uint64_t lines = 0;
  uint64_t peers = 0;
  std::string ip;  // when the lines are all one peer's
};

// Every count not yet reported, which is then cleared.
omittedCount takeOmitted(failureLog& g);

// Logs "[!] central indisponível (%s): %v — o agente vai reenviar" for a
// request from ip, within its allowance, after the count of its lines left
// out before it.
void logUnavailable(failureLog& g, std::string_view ip, std::string_view path,
                    std::string_view err);

// Logs "[!] relay: pedido incompleto ou malformado de %s (%s): %v — falha do
// lado do agente" for a request whose body broke off or was malformed on the
// agent's side, within the same allowance.
void logAgentFault(failureLog& g, std::string_view ip, std::string_view path, std::string_view err);

// Logs what takeOmitted returns, when there is anything.
void logOmitted(failureLog& g);

}  // namespace de::relay
