#include "bench/fleet/sim_agent.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/actions/commands.h"
#include "agent/common/clock.h"
#include "agent/common/version.h"
#include "agent/machine/identity.h"
#include "agent/protocol/enroll.h"
#include "agent/protocol/ingest.h"
#include "agent/protocol/replies.h"

namespace de::fleet {

namespace asio = boost::asio;

namespace {

constexpr double kFirstEdge = 50e-6;
constexpr double kGrowth = 1.05;
constexpr size_t kBatch = 500;  // lines per upload, as the agent batches them

constexpr std::string_view kEnrollPath = "/api/agent/enroll";
constexpr std::string_view kIngestPath = "/api/ingest";
constexpr std::string_view kPollPath = "/api/agent/commands";
constexpr std::string_view kReportPath = "/api/agent/commands/report";

int bucketOf(double seconds) {
  if (seconds <= kFirstEdge) return 0;
  int b = 1 + int(std::log(seconds / kFirstEdge) / std::log(kGrowth));
  return std::min(b, latencies::kBuckets - 1);
}

// One timed exchange; its outcome lands in the thread's counters.
asio::awaitable<reply> exchange(simAgent& a, const fleetSettings& s, threadStats& st,
                                std::string_view path, std::string_view body,
                                const std::string& token, const protocol::key* k) {
  // The headers exactly as the agent's exchange sets them.
  headerList h = protocol::requestHeaders(path, body, token, k);
  auto t0 = steady::now();
  reply r = co_await post(a.pool, s.to, a.source, path, h, body);
  double took = std::chrono::duration<double>(steady::now() - t0).count();
  std::lock_guard lk(st.mu);
  counters& c = st.now;
  c.exchanges++;
  switch (r.fail) {
    case failure::none:
      c.times.add(took);
      if (r.status == 401)
        c.errors[kErr401]++;
      else if (r.status == 503)
        c.errors[kErr503]++;
      else if (r.status >= 500)
        c.errors[kErr5xx]++;
      else if (r.status != 200)
        c.errors[kErrOther]++;
      break;
    case failure::descriptors:
      c.errors[kErrDescriptors]++;
      break;
    case failure::dial:
      c.errors[kErrConnect]++;
      break;
    case failure::timeout:
      c.errors[kErrTimeout]++;
      break;
    default:
      c.errors[kErrReset]++;
      break;
  }
  co_return r;
}

asio::awaitable<bool> enroll(simAgent& a, const fleetSettings& s, threadStats& st) {
  std::string body = protocol::enrollPayload(a.link);
  reply r = co_await exchange(a, s, st, kEnrollPath, body, s.token, nullptr);
  if (r.status != 200) co_return false;
  a.key = protocol::decodeKeyReply(r.body);
  if (!a.key) co_return false;
  std::lock_guard lk(st.mu);
  st.now.enrolled++;
  co_return true;
}

// The pending lines (the batch that failed before, then the new ones) or the
// heartbeat, with the health object when one is due.
asio::awaitable<void> upload(simAgent& a, const fleetSettings& s, threadStats& st) {
  double now = unixNow();
  std::string health;
  bool due = protocol::takeHealthSlot(a.health, a.srcKey, now);
  if (due) {
    protocol::healthFigures f;
    f.interval = s.cycle;
    f.started = a.started;
    f.clock = now;
    f.files = 1;
    f.newestMtime = int64_t(now);
    f.lastData = a.nextSeq > 0 ? now : 0;
    health = protocol::encodeHealth(a.src, f);
  }
  size_t count = size_t(std::min<int64_t>(a.nextSeq - a.acked, kBatch));
  std::vector<std::string> lines;
  lines.reserve(count);
  for (size_t i = 0; i < count; i++) lines.push_back(lineFor(s, a.index, a.acked + int64_t(i)));
  std::vector<std::string_view> views(lines.begin(), lines.end());
  std::string payload = protocol::ingestPayload(a.link, a.src, views, due ? &health : nullptr);
  reply r = co_await exchange(a, s, st, kIngestPath, payload, {}, a.key.get());
  if (r.status == 401) a.key.reset();  // enrolls again next cycle, as the agent does
  std::lock_guard lk(st.mu);
  if (due) st.now.health++;
  if (r.status != 200) co_return;
  if (count == 0) {
    st.now.heartbeats++;
    co_return;
  }
  // The server says how many it took; only a whole batch moves the mark.
  if (protocol::decodeIngestReply(r.body).accepted == int64_t(count)) {
    a.acked += int64_t(count);
    a.ackedShown.store(a.acked, std::memory_order_relaxed);
    st.now.uploads++;
    st.now.linesAccepted += count;
  }
}

// The command round for the agent's one key.
asio::awaitable<void> respond(simAgent& a, const fleetSettings& s, threadStats& st) {
  std::string body = actions::pollBody(a.link.ident.AgentID);
  reply r = co_await exchange(a, s, st, kPollPath, body, {}, a.key.get());
  {
    std::lock_guard lk(st.mu);
    st.now.polls++;
  }
  if (r.status != 200) co_return;
  actions::commandList list;
  actions::decodeCommands(r.body, list);
  if (list.commands.empty()) co_return;
  // Simulated, never enforced: the actions only say what they would do.
  actions::actionSettings settings;
  std::vector<actions::result> results;
  for (const actions::command& c : list.commands) {
    actions::outcome o = actions::execute(settings, c.ID, c.Action, c.Params);
    results.push_back({c.ID, o.ok, std::move(o.text)});
  }
  std::string rep = actions::reportBody(a.link.ident.AgentID, results);
  reply rr = co_await exchange(a, s, st, kReportPath, rep, {}, a.key.get());
  std::lock_guard lk(st.mu);
  st.now.commands += results.size();
  if (rr.status == 200) st.now.reports++;
}

}  // namespace

void latencies::add(double seconds) {
  counts[size_t(bucketOf(seconds))]++;
}

uint64_t latencies::total() const {
  uint64_t t = 0;
  for (uint64_t c : counts) t += c;
  return t;
}

double latencies::quantile(double q) const {
  uint64_t n = total();
  if (n == 0) return 0;
  uint64_t want = uint64_t(std::ceil(q * double(n))), seen = 0;
  for (int b = 0; b < kBuckets; b++) {
    seen += counts[size_t(b)];
    if (seen >= want) return kFirstEdge * std::pow(kGrowth, b);
  }
  return kFirstEdge * std::pow(kGrowth, kBuckets - 1);
}

void latencies::merge(const latencies& o) {
  for (int b = 0; b < kBuckets; b++) counts[size_t(b)] += o.counts[size_t(b)];
}

const char* errorName(int kind) {
  static const char* names[kErrKinds] = {"descriptors", "connect", "reset", "timeout",
                                         "401",         "503",     "5xx",   "other-status"};
  return kind >= 0 && kind < kErrKinds ? names[kind] : "?";
}

void counters::merge(const counters& o) {
  exchanges += o.exchanges;
  for (int k = 0; k < kErrKinds; k++) errors[size_t(k)] += o.errors[size_t(k)];
  times.merge(o.times);
  enrolled += o.enrolled;
  uploads += o.uploads;
  heartbeats += o.heartbeats;
  health += o.health;
  polls += o.polls;
  reports += o.reports;
  commands += o.commands;
  linesAccepted += o.linesAccepted;
}

counters threadStats::take() {
  std::lock_guard lk(mu);
  counters out = now;
  now = counters{};
  return out;
}

std::string lineFor(const fleetSettings& s, int index, int64_t seq) {
  std::string line = "{\"fleet\":\"" + s.run + "\",\"a\":" + std::to_string(index) +
                     ",\"s\":" + std::to_string(seq) + ",\"pad\":\"";
  size_t close = 2;
  if (line.size() + close < size_t(s.lineBytes))
    line.append(size_t(s.lineBytes) - line.size() - close, 'x');
  line += "\"}";
  return line;
}

std::unique_ptr<simAgent> makeAgent(const fleetSettings& s, int index,
                                    const asio::ip::address& source,
                                    std::unordered_set<std::string>& taken) {
  auto a = std::make_unique<simAgent>();
  a->index = index;
  a->source = source;
  std::string machineId = s.run + "-" + std::to_string(index);
  std::string id = machine::agentIdOf(identity{}.OS, machineId);
  // Eight hex digits collide now and then in a large fleet; two machines
  // whose ids collide would look like one to the server.
  for (int n = 1; taken.count(id); n++)
    id = machine::agentIdOf(identity{}.OS, machineId + "." + std::to_string(n));
  taken.insert(id);
  a->link.server = "http://" + s.to.host + s.to.base;
  a->link.ident.AgentID = id;
  a->link.ident.OsVersion = "10.0.19045";
  a->link.ident.IP = "10." + std::to_string((index >> 16) & 255) + "." +
                     std::to_string((index >> 8) & 255) + "." + std::to_string(index & 255);
  a->link.host = "fleet-" + std::to_string(index);
  a->src.Vendor = "rustinel";
  a->src.Path = "C:\\ProgramData\\Rustinel\\alerts\\*.json";
  a->src.Token = s.token;
  a->srcKey = sourceKey(a->src);
  a->started = unixNow();
  // Spread the agents that have lines over the cycles: each cycle a share of
  // them, a different share each time.
  a->lineCredit = std::fmod(double(index) * 0.6180339887, 1.0);
  return a;
}

asio::awaitable<void> runAgent(simAgent& a, const fleetSettings& s, threadStats& st,
                               steady::time_point first, const std::atomic<bool>& stop,
                               std::atomic<int>& live) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto period =
      std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s.cycle));
  auto tick = first;
  for (;;) {
    timer.expires_at(tick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stop.load(std::memory_order_relaxed)) break;
    a.lineCredit += s.share;
    if (a.lineCredit >= 1) {
      a.lineCredit -= 1;
      a.nextSeq += s.lines;
    }
    // Enrollment comes first in the agent's first upload; while it fails the
    // cycle sends nothing else.
    if (a.key || co_await enroll(a, s, st)) {
      co_await upload(a, s, st);
      if (a.key) co_await respond(a, s, st);
    }
    tick += period;
    // A cycle that overran starts the next at once, as the agent's loop does.
    auto now = steady::now();
    if (tick < now) tick = now;
  }
  live--;
}

}  // namespace de::fleet
