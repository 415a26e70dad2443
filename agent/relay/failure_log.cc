#include "agent/relay/failure_log.h"

#include <algorithm>

#include "agent/common/text.h"
#include "agent/io/log.h"

namespace de::relay {

namespace {

// A token bucket: refilled for the time since it was last used, then one
// token taken when there is one.
bool takeToken(double& tokens, failureClock::time_point& seen, failureClock::time_point now,
               double burst, double perSecond) {
  if (seen != failureClock::time_point{}) {
    double elapsed = std::chrono::duration<double>(now - seen).count();
    tokens = std::min(burst, tokens + std::max(0.0, elapsed) * perSecond);
  }
  seen = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

peerAllowance& peerFor(failureLog& g, std::string_view ip) {
  for (size_t i = 0; i < g.used; ++i) {
    if (g.peers[i].ip == ip) return g.peers[i];
  }
  peerAllowance* slot = nullptr;
  if (g.used < g.peers.size()) {
    slot = &g.peers[g.used++];
  } else {
    slot = &*std::min_element(g.peers.begin(), g.peers.end(),
                              [](const auto& a, const auto& b) { return a.seen < b.seen; });
    if (slot->omitted > 0) {
      g.omittedElsewhere += slot->omitted;
      ++g.peersElsewhere;
    }
  }
  slot->ip.assign(ip);
  slot->tokens = kPeerLineBurst;
  slot->seen = {};
  slot->omitted = 0;
  return *slot;
}

}  // namespace

lineVerdict passLine(failureLog& g, std::string_view ip, failureClock::time_point now) {
  std::lock_guard lock(g.mu);
  peerAllowance& p = peerFor(g, ip);
  lineVerdict v;
  v.write = takeToken(p.tokens, p.seen, now, kPeerLineBurst, kPeerLinesPerSecond) &&
            takeToken(g.allTokens, g.allSeen, now, kAllLineBurst, kAllLinesPerSecond);
  if (!v.write) {
    ++p.omitted;
    return v;
  }
  v.omitted = p.omitted;
  p.omitted = 0;
  return v;
}

omittedCount takeOmitted(failureLog& g) {
  std::lock_guard lock(g.mu);
  omittedCount c{.lines = g.omittedElsewhere, .peers = g.peersElsewhere, .ip = {}};
  g.omittedElsewhere = 0;
  g.peersElsewhere = 0;
  for (size_t i = 0; i < g.used; ++i) {
    peerAllowance& p = g.peers[i];
    if (p.omitted == 0) continue;
    c.lines += p.omitted;
    ++c.peers;
    c.ip = p.ip;
    p.omitted = 0;
  }
  if (c.peers != 1 || c.lines == 0) c.ip.clear();
  return c;
}

namespace {

// Takes a line from the peer's allowance and, when it has one, first logs
// the count of the peer's lines left out before it.
bool admitLine(failureLog& g, std::string_view ip) {
  lineVerdict v = passLine(g, ip, failureClock::now());
  if (v.write && v.omitted > 0) {
    logf("[!] relay: %d linhas de falha de %s omitidas (limite por endereço)",
         {static_cast<int64_t>(v.omitted), ip});
  }
  return v.write;
}

}  // namespace

void logUnavailable(failureLog& g, std::string_view ip, std::string_view path,
                    std::string_view err) {
  if (!admitLine(g, ip)) return;
  logf("[!] central indisponível (%s): %v — o agente vai reenviar",
       {logSafe(path, kLoggedTextMax), logSafe(err, kLoggedTextMax)});
}

void logAgentFault(failureLog& g, std::string_view ip, std::string_view path,
                   std::string_view err) {
  if (!admitLine(g, ip)) return;
  logf("[!] relay: pedido incompleto ou malformado de %s (%s): %v — falha do lado do agente",
       {ip, logSafe(path, kLoggedTextMax), logSafe(err, kLoggedTextMax)});
}

void logOmitted(failureLog& g) {
  omittedCount c = takeOmitted(g);
  if (c.lines == 0) return;
  if (!c.ip.empty()) {
    logf("[!] relay: %d linhas de falha de %s omitidas (limite por endereço)",
         {static_cast<int64_t>(c.lines), c.ip});
  } else {
    logf("[!] relay: %d linhas de falha omitidas de %d endereços (limite por endereço)",
         {static_cast<int64_t>(c.lines), static_cast<int64_t>(c.peers)});
  }
}

}  // namespace de::relay
