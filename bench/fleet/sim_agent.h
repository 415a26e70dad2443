// One simulated agent: its own machine id, agent id and signing key, and the
// agent's cycle built from the agent's own payload, signing and command code:
// enroll once, then each cycle a signed upload when it has lines (the batch
// that failed comes again with the new lines) or the heartbeat when it has
// none, a health object at most once a minute, the command poll, and the
// report when commands came. What the server accepted is counted per agent,
// so a run can check afterwards that every accepted line is stored.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "agent/config/config.h"
#include "agent/protocol/exchange.h"
#include "agent/protocol/health.h"
#include "agent/protocol/key_store.h"
#include "bench/fleet/wire.h"

namespace de::fleet {

// What every agent of the fleet shares.
struct fleetSettings {
  target to;
  std::string token = "fleet";
  std::string run;      // marks this run's lines
  double cycle = 5;     // seconds
  double share = 0.1;   // of the agents, those with lines in a cycle
  int lines = 20;       // lines such an agent has
  int lineBytes = 400;  // bytes per line
};

// Exchange times as a histogram with 5 % wide buckets from 50 us up.
struct latencies {
  static constexpr int kBuckets = 320;
  std::array<uint64_t, kBuckets> counts{};
  void add(double seconds);
  uint64_t total() const;
  double quantile(double q) const;  // seconds, the bucket's upper edge
  void merge(const latencies& o);
};

// Error kinds: transport failures, then statuses other than 200.
enum errorKind {
  kErrDescriptors,
  kErrConnect,
  kErrReset,
  kErrTimeout,
  kErr401,
  kErr503,
  kErr5xx,
  kErrOther,
  kErrKinds
};
const char* errorName(int kind);

// Counts of one thread's agents since the last take.
struct counters {
  uint64_t exchanges = 0;
  std::array<uint64_t, kErrKinds> errors{};
  latencies times;
  uint64_t enrolled = 0, uploads = 0, heartbeats = 0, health = 0, polls = 0, reports = 0;
  uint64_t commands = 0, linesAccepted = 0;
  void merge(const counters& o);
};

struct threadStats {
  std::mutex mu;
  counters now;
  counters take();  // returns and clears
};

struct simAgent {
  int index = 0;
  protocol::centralLink link;  // identity and host; its client is unused
  sourceCfg src;
  std::string srcKey;
  std::shared_ptr<protocol::key> key;
  protocol::healthSchedule health;
  connPool pool;
  boost::asio::ip::address source;  // local address its connections start from
  double started = 0;
  double lineCredit = 0;               // lines are due when it passes 1
  int64_t nextSeq = 0;                 // lines made so far
  int64_t acked = 0;                   // lines the server accepted, in order
  std::atomic<int64_t> ackedShown{0};  // acked, for the thread that writes the record
};

// A new agent: machine id from the run and index, agent id as the agent
// derives it; the agent ids already taken are never reused.
std::unique_ptr<simAgent> makeAgent(const fleetSettings& s, int index,
                                    const boost::asio::ip::address& source,
                                    std::unordered_set<std::string>& taken);

// The agent's cycles from `first` on, until stop is set; live counts the
// agents still running.
boost::asio::awaitable<void> runAgent(simAgent& a, const fleetSettings& s, threadStats& st,
                                      steady::time_point first, const std::atomic<bool>& stop,
                                      std::atomic<int>& live);

// The alert line of agent `index`, sequence `seq`: JSON that names both, padded
// to the line size.
std::string lineFor(const fleetSettings& s, int index, int64_t seq);

}  // namespace de::fleet
