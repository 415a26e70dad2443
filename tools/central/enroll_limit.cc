#include "tools/central/enroll_limit.h"

#include <algorithm>
#include <iterator>

namespace de::central {

namespace {

// A full bucket is found again no sooner than this after the last search,
// so a table kept full by many networks costs one pass a second at most.
constexpr double kPruneEvery = 1;

// Brings the bucket's level up to now. A clock set back refills nothing.
void refill(bucket& b, const enrollRate& r, double now) {
  if (now > b.at) b.level += (now - b.at) * static_cast<double>(r.perHour) / 3600;
  b.level = std::min(b.level, static_cast<double>(r.burst));
  b.at = std::max(b.at, now);
}

// Seconds until the bucket holds one enrollment; 0 when it does now.
double waitFor(const bucket& b, const enrollRate& r) {
  if (b.level >= 1) return 0;
  // A rate of 0 never refills: the burst was all there is, until a restart.
  if (r.perHour <= 0) return 3600;
  return (1 - b.level) * 3600 / static_cast<double>(r.perHour);
}

bucket& tokenBucket(enrollLimits& l, std::string_view tokenID, double now) {
  auto it = l.tokens.find(std::string(tokenID));
  if (it == l.tokens.end())
    it = l.tokens.emplace(std::string(tokenID), bucket{double(l.perToken.burst), now}).first;
  return it->second;
}

bucket& peerBucket(enrollLimits& l, std::string_view peerNet, double now) {
  auto it = l.peers.find(std::string(peerNet));
  if (it != l.peers.end()) return it->second;
  if (l.peers.size() >= l.maxPeers && now - l.pruned >= kPruneEvery) {
    l.pruned = now;
    for (auto p = l.peers.begin(); p != l.peers.end();) {
      refill(p->second, l.perPeer, now);
      p = p->second.level >= static_cast<double>(l.perPeer.burst) ? l.peers.erase(p) : std::next(p);
    }
  }
  if (l.peers.size() >= l.maxPeers) {
    if (!l.overflowUsed) l.overflow = {double(l.perPeer.burst), now};
    l.overflowUsed = true;
    return l.overflow;
  }
  return l.peers.emplace(std::string(peerNet), bucket{double(l.perPeer.burst), now}).first->second;
}

}  // namespace

bool takeEnrollment(enrollLimits& l, std::string_view tokenID, std::string_view peerNet, double now,
                    double& wait) {
  bucket* token = nullptr;
  bucket* peer = nullptr;
  wait = 0;
  if (l.perToken.burst > 0) {
    token = &tokenBucket(l, tokenID, now);
    refill(*token, l.perToken, now);
    wait = std::max(wait, waitFor(*token, l.perToken));
  }
  if (l.perPeer.burst > 0) {
    peer = &peerBucket(l, peerNet, now);
    refill(*peer, l.perPeer, now);
    wait = std::max(wait, waitFor(*peer, l.perPeer));
  }
  // Neither bucket pays for an enrollment the other refuses.
  if (wait > 0) return false;
  if (token) token->level -= 1;
  if (peer) peer->level -= 1;
  return true;
}

}  // namespace de::central
