// How fast enrollments are taken: a token bucket per installation token and
// one per peer network. Anyone holding the fleet's token may enroll, and
// every enrollment stores a key and its records for good, so an unthrottled
// token holder can fill the disk; a real fleet enrolls in waves that the
// defaults take without a refusal.
//
// A bucket holds up to `burst` enrollments and refills at `perHour`. A
// bucket that is full again weighs the same as none, so it is forgotten; the
// per-network table holds at most kMaxPeers buckets, and while every one of
// them is still draining, the networks not in it share one overflow bucket.
// Used from the server's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace de::central {

struct enrollRate {
  int64_t burst = 0;    // enrollments taken at once; 0: no limit
  int64_t perHour = 0;  // refill
};

// Defaults: a site of 10,000 machines behind one relay enrolls within its
// first hour however it arrives (1,000 at once, 3.3 a second after that:
// 10,000 in 45 minutes even when all come at the same moment, and never a
// refusal when they come over an hour); a fleet of 70,000 machines under one
// token does the same, 10,000 at once and 16.7 a second after that.
inline constexpr enrollRate kPeerEnrollRate{1000, 12000};
inline constexpr enrollRate kTokenEnrollRate{10000, 60000};

// Networks followed at once; a bucket costs about 100 bytes.
inline constexpr size_t kMaxPeers = 16384;

struct bucket {
  double level = 0;  // enrollments it can take now
  double at = 0;     // when level was last brought up to date
};

struct enrollLimits {
  enrollRate perToken = kTokenEnrollRate;
  enrollRate perPeer = kPeerEnrollRate;
  size_t maxPeers = kMaxPeers;
  // Keyed by token id: only accepted tokens get here, so it stays as small
  // as the token list.
  std::unordered_map<std::string, bucket> tokens;
  std::unordered_map<std::string, bucket> peers;
  bucket overflow;
  bool overflowUsed = false;
  double pruned = 0;  // when full buckets were last forgotten
};

// Takes one enrollment from the token's and the peer network's buckets when
// both have one; otherwise takes none and sets wait to the seconds until
// both will have.
bool takeEnrollment(enrollLimits& l, std::string_view tokenID, std::string_view peerNet, double now,
                    double& wait);

}  // namespace de::central
