// fleet: plays N agents against the reference server, a relay or a relay
// tier, and ramps N in steps. Each step holds its agent count for a while and
// prints one row: agents, requests per second, p50 and p99 exchange time,
// errors by kind, and the CPU (per 1,000 agents), resident memory and open
// descriptors of every watched process. The ramp stops at the first step whose
// p99 passes --p99-limit or whose errors pass --error-limit, and says which
// limit it met and what looked exhausted.
//
// Afterwards it writes, per agent, how many of its lines the server accepted
// (--accepted FILE: "index<TAB>accepted" lines), so the caller can check
// that every one of them is in the server's database.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/common/url.h"
#include "agent/json/writer.h"
#include "agent/platform/file_limit.h"
#include "bench/fleet/proc_figures.h"
#include "bench/fleet/sim_agent.h"

namespace asio = boost::asio;
using namespace de;
using namespace de::fleet;

namespace {

struct watched {
  std::string name;
  pid_t pid = 0;
};

struct options {
  fleetSettings fleet;
  std::string admin;       // server URL for queuing commands; "" for none
  std::string adminToken;  // the server's admin token, which queuing needs
  std::vector<int> steps{1000, 2000, 5000, 10000, 20000, 50000};
  double settle = 15;          // seconds after a step's agents started, before measuring
  double hold = 60;            // seconds measured per step
  double commandShare = 0.01;  // of the agents, those given a command per minute
  double p99Limit = 1.0;       // seconds
  double errorLimit = 0.001;   // of the exchanges
  int threads = 1;
  int sources = 0;        // loopback source addresses; 0: one per 20,000 agents
  std::string accepted;   // per-agent accepted counts go here
  bool progress = false;  // a line per second on standard error
  std::vector<watched> watch;
};

void usage() {
  std::fprintf(stderr,
               "usage: fleet --target http://HOST:PORT [--admin http://HOST:PORT --admin-token T]\n"
               "  [--token T]\n"
               "  [--steps 1000,2000,...] [--settle S] [--hold S] [--cycle S] [--share F]\n"
               "  [--lines N] [--line-bytes N] [--command-share F] [--p99-limit S]\n"
               "  [--error-limit F] [--threads N] [--sources N] [--run MARK]\n"
               "  [--accepted FILE] [--watch NAME=PID]... [--progress]\n");
}

bool parse(int argc, char** argv, options& o, std::string& targetURL) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--target")
      targetURL = next();
    else if (a == "--admin")
      o.admin = next();
    else if (a == "--admin-token")
      o.adminToken = next();
    else if (a == "--token")
      o.fleet.token = next();
    else if (a == "--run")
      o.fleet.run = next();
    else if (a == "--cycle")
      o.fleet.cycle = std::atof(next().c_str());
    else if (a == "--share")
      o.fleet.share = std::atof(next().c_str());
    else if (a == "--lines")
      o.fleet.lines = std::atoi(next().c_str());
    else if (a == "--line-bytes")
      o.fleet.lineBytes = std::atoi(next().c_str());
    else if (a == "--settle")
      o.settle = std::atof(next().c_str());
    else if (a == "--hold")
      o.hold = std::atof(next().c_str());
    else if (a == "--command-share")
      o.commandShare = std::atof(next().c_str());
    else if (a == "--p99-limit")
      o.p99Limit = std::atof(next().c_str());
    else if (a == "--error-limit")
      o.errorLimit = std::atof(next().c_str());
    else if (a == "--threads")
      o.threads = std::max(1, std::atoi(next().c_str()));
    else if (a == "--sources")
      o.sources = std::atoi(next().c_str());
    else if (a == "--accepted")
      o.accepted = next();
    else if (a == "--progress")
      o.progress = true;
    else if (a == "--steps") {
      o.steps.clear();
      std::string list = next();
      for (size_t p = 0; p < list.size();) {
        size_t e = list.find(',', p);
        if (e == std::string::npos) e = list.size();
        o.steps.push_back(std::atoi(list.substr(p, e - p).c_str()));
        p = e + 1;
      }
    } else if (a == "--watch") {
      std::string w = next();
      size_t eq = w.find('=');
      if (eq == std::string::npos) return false;
      o.watch.push_back({w.substr(0, eq), pid_t(std::atoi(w.c_str() + eq + 1))});
    } else {
      return false;
    }
  }
  return !targetURL.empty() && !o.steps.empty() && o.fleet.cycle > 0;
}

bool targetOf(const std::string& url, target& t) {
  urlParts u;
  if (!parseUrl(url, u).ok() || u.scheme != "http") return false;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(u.hostname, ec);
  if (ec) return false;
  t.ep = asio::ip::tcp::endpoint(addr, uint16_t(std::atoi(u.port.c_str())));
  t.host = u.host;
  t.base = u.path == "/" ? "" : u.path;
  while (!t.base.empty() && t.base.back() == '/') t.base.pop_back();
  return true;
}

// The descriptor limit raised as far as the hard limit allows.
rlim_t raiseDescriptors() {
  de::platform::raiseOpenFileLimit();
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

// "kind:count" for each kind of error that happened, joined by sep; errs
// gets their sum.
std::string errorKinds(const counters& c, char sep, uint64_t& errs) {
  std::string kinds;
  for (int k = 0; k < kErrKinds; k++) {
    uint64_t e = c.errors[size_t(k)];
    if (!e) continue;
    errs += e;
    if (!kinds.empty()) kinds += sep;
    kinds += std::string(errorName(k)) + ":" + std::to_string(e);
  }
  return kinds;
}

struct snapshot {
  steady::time_point at;
  std::vector<procSample> procs;
  procSample self;
  machineSample machine;
};

snapshot takeSnapshot(const options& o) {
  snapshot s;
  s.at = steady::now();
  for (const watched& w : o.watch) s.procs.push_back(sampleProcess(w.pid));
  s.self = sampleProcess(getpid());
  s.machine = sampleMachine();
  return s;
}

std::string mib(int64_t kib) {
  char b[32];
  std::snprintf(b, sizeof b, "%.0f", double(kib) / 1024.0);
  return b;
}

// Queues commands for a share of the agents each cycle through the server's
// admin endpoint with the admin token, as an analyst approving them would.
asio::awaitable<void> queueCommands(const options& o, const target& admin,
                                    const std::vector<std::string>& ids,
                                    const std::atomic<int>& count, const std::atomic<bool>& stop,
                                    std::atomic<uint64_t>& queued) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::mt19937 rng(7);
  connPool pool;
  const std::string adminPath = "/admin/commands";
  const headerList headers{{"Content-Type", "application/json"},
                           {"Authorization", "Bearer " + o.adminToken}};
  double credit = 0;
  auto period =
      std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(o.fleet.cycle));
  while (!stop.load()) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    int n = count.load();
    credit += double(n) * o.commandShare * o.fleet.cycle / 60.0;
    int want = int(credit);
    credit -= want;
    if (want == 0 || n == 0) continue;
    std::string body = "[";
    for (int i = 0; i < want; i++) {
      if (i) body += ',';
      json::objectWriter w(body);
      w.str("agent_id", ids[rng() % size_t(n)]);
      w.str("action", "kill_process");
      w.key("params") += "{\"pid\":4321}";
      w.close();
    }
    body += ']';
    reply r = co_await post(pool, admin, admin.ep.address(), adminPath, headers, body);
    if (r.status == 200) queued += uint64_t(want);
  }
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  std::string targetURL;
  if (!parse(argc, argv, o, targetURL)) {
    usage();
    return 2;
  }
  if (!targetOf(targetURL, o.fleet.to)) {
    std::fprintf(stderr, "fleet: --target must be http://ADDRESS:PORT[/base]\n");
    return 2;
  }
  target admin;
  if (!o.admin.empty() && !targetOf(o.admin, admin)) {
    std::fprintf(stderr, "fleet: --admin must be http://ADDRESS:PORT\n");
    return 2;
  }
  if (o.fleet.run.empty()) {
    std::random_device rd;
    char b[16];
    std::snprintf(b, sizeof b, "r%08x", unsigned(rd()));
    o.fleet.run = b;
  }
  rlim_t fdLimit = raiseDescriptors();
  int maxAgents = *std::max_element(o.steps.begin(), o.steps.end());
  int sources = o.sources > 0 ? o.sources : std::max(1, (maxAgents + 19999) / 20000);

  std::printf(
      "# fleet run %s: target %s, cycle %.1f s, %.0f%% of agents with %d lines of %d bytes "
      "a cycle, commands for %.1f%% of agents a minute; settle %.0f s, hold %.0f s per step; "
      "simulator: %d thread(s), %d source address(es), descriptor limit %llu\n",
      o.fleet.run.c_str(), targetURL.c_str(), o.fleet.cycle, o.fleet.share * 100, o.fleet.lines,
      o.fleet.lineBytes, o.commandShare * 100, o.settle, o.hold, o.threads, sources,
      (unsigned long long)fdLimit);
  std::printf("| agents | req/s | p50 ms | p99 ms | errors | lines/s |");
  for (const watched& w : o.watch)
    std::printf(" %s CPU%%/1k | %s RSS MiB | %s fds |", w.name.c_str(), w.name.c_str(),
                w.name.c_str());
  std::printf(" fleet CPU%% | machine idle%% |\n|---|---|---|---|---|---|");
  for (size_t i = 0; i < o.watch.size(); i++) std::printf("---|---|---|");
  std::printf("---|---|\n");
  std::fflush(stdout);

  // One event loop per simulator thread; agent i lives on loop i % threads.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<threadStats>> stats;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> running;
  for (int t = 0; t < o.threads; t++) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    stats.push_back(std::make_unique<threadStats>());
    guards.push_back(asio::make_work_guard(*loops.back()));
  }
  for (int t = 0; t < o.threads; t++) running.emplace_back([&, t] { loops[size_t(t)]->run(); });

  std::atomic<bool> stop{false};
  std::atomic<int> live{0};
  std::atomic<int> enrolledCount{0};
  std::atomic<uint64_t> queued{0};
  std::vector<std::unique_ptr<simAgent>> agents;
  std::unordered_set<std::string> taken;
  std::vector<std::string> ids;
  agents.reserve(size_t(maxAgents));
  ids.reserve(size_t(maxAgents));
  for (int i = 0; i < maxAgents; i++) {
    auto src = asio::ip::make_address_v4(0x7f000001u + uint32_t(i % sources));
    agents.push_back(makeAgent(o.fleet, i, src, taken));
    ids.push_back(agents.back()->link.ident.AgentID);
  }
  if (!o.admin.empty())
    asio::co_spawn(*loops[0], queueCommands(o, admin, ids, enrolledCount, stop, queued),
                   asio::detached);

  std::thread progress;
  std::atomic<bool> progressStop{false};
  if (o.progress) {
    progress = std::thread([&] {
      auto start = steady::now();
      while (!progressStop) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        counters c;
        for (auto& s : stats) {
          std::lock_guard lk(s->mu);
          c.merge(s->now);
        }
        uint64_t errs = 0;
        for (uint64_t e : c.errors) errs += e;
        std::fprintf(stderr, "progress t=%.0f agents=%d exchanges=%" PRIu64 " errors=%" PRIu64 "\n",
                     std::chrono::duration<double>(steady::now() - start).count(), live.load(),
                     c.exchanges, errs);
      }
    });
  }

  int running_agents = 0;
  std::string verdict = "the machine allowed no more steps";
  counters total;
  for (int n : o.steps) {
    // New agents start their first cycle at phases spread over one cycle.
    auto now = steady::now();
    int added = n - running_agents;
    for (int i = running_agents; i < n; i++) {
      double phase = o.fleet.cycle * double(i - running_agents) / double(std::max(1, added));
      auto first =
          now + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(phase));
      int t = i % o.threads;
      live++;
      asio::co_spawn(*loops[size_t(t)],
                     runAgent(*agents[size_t(i)], o.fleet, *stats[size_t(t)], first, stop, live),
                     asio::detached);
    }
    running_agents = n;
    enrolledCount = n;
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
    for (auto& s : stats) total.merge(s->take());
    snapshot a = takeSnapshot(o);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
    counters c;
    for (auto& s : stats) c.merge(s->take());
    snapshot b = takeSnapshot(o);
    total.merge(c);

    double secs = std::chrono::duration<double>(b.at - a.at).count();
    uint64_t errs = 0;
    std::string kinds = errorKinds(c, ' ', errs);
    double errShare = c.exchanges ? double(errs) / double(c.exchanges) : 1;
    double p50 = c.times.quantile(0.5), p99 = c.times.quantile(0.99);
    char errText[256];
    std::snprintf(errText, sizeof errText, "%.3f%%%s%s", errShare * 100, kinds.empty() ? "" : " ",
                  kinds.c_str());
    std::printf("| %d | %.0f | %.1f | %.1f | %s | %.0f |", n, double(c.exchanges) / secs, p50 * 1e3,
                p99 * 1e3, errText, double(c.linesAccepted) / secs);
    std::string busiest;
    double busiestShare = 0;
    std::string fdBound;
    for (size_t i = 0; i < o.watch.size(); i++) {
      const procSample &x = a.procs[i], &y = b.procs[i];
      double cpu = (y.cpuSeconds - x.cpuSeconds) / secs;  // cores
      if (!y.alive) {
        std::printf(" gone | - | - |");
        continue;
      }
      std::printf(" %.2f | %s | %" PRId64 " |", cpu * 100 / (double(n) / 1000),
                  mib(y.rssKiB).c_str(), y.fds);
      if (cpu > busiestShare) {
        busiestShare = cpu;
        busiest = o.watch[i].name;
      }
      if (y.fdLimit > 0 && y.fds * 100 >= y.fdLimit * 95)
        fdBound = o.watch[i].name + " has " + std::to_string(y.fds) + " of " +
                  std::to_string(y.fdLimit) + " descriptors";
    }
    double selfCpu = (b.self.cpuSeconds - a.self.cpuSeconds) / secs;
    uint64_t dt = b.machine.total - a.machine.total, di = b.machine.idle - a.machine.idle;
    double idle = dt ? double(di) / double(dt) : 0;
    std::printf(" %.0f | %.0f |\n", selfCpu * 100, idle * 100);
    std::fflush(stdout);

    bool slow = p99 > o.p99Limit, failing = errShare > o.errorLimit;
    if (slow || failing) {
      char why[512];
      std::snprintf(why, sizeof why, "%s%s%s", slow ? "p99 passed the limit" : "",
                    slow && failing ? " and " : "", failing ? "errors passed the limit" : "");
      std::string bound;
      if (c.errors[kErrDescriptors] || !fdBound.empty())
        bound = "descriptors" +
                (fdBound.empty() ? std::string(" (the simulator)") : " (" + fdBound + ")");
      else if (c.errors[kErr503])
        bound = "the server refused with 503 (its log names why)";
      else if (idle < 0.10)
        bound = "CPU: the machine's cores were busy (" + busiest + " the busiest, " +
                std::to_string(int(busiestShare * 100)) + "% of a core)";
      else if (busiestShare > 0.9)
        bound =
            "CPU: " + busiest + " used " + std::to_string(int(busiestShare * 100)) + "% of a core";
      else if (b.machine.memAvailableKiB < 512 * 1024)
        bound = "memory";
      else
        bound = "none of CPU, memory or descriptors looked exhausted";
      verdict = "stopped at " + std::to_string(n) + " agents: " + why + " (p99 " +
                std::to_string(int(p99 * 1e3)) + " ms, errors " + errText + "); bound: " + bound;
      break;
    }
    verdict = "every step passed (last " + std::to_string(n) + " agents)";
  }
  std::printf("# %s\n", verdict.c_str());

  // Agents stop at their next tick; an exchange under way ends within 30 s.
  stop = true;
  for (int i = 0; i < 400 && live.load() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& s : stats) total.merge(s->take());
  if (o.progress) {
    progressStop = true;
    progress.join();
  }
  int64_t acceptedLines = 0;
  for (auto& a : agents) acceptedLines += a->ackedShown.load();
  uint64_t errs = 0;
  std::string kinds = errorKinds(total, ',', errs);
  std::printf("# totals: exchanges %" PRIu64 ", errors %" PRIu64 " (%s), enrolled %" PRIu64
              ", uploads %" PRIu64 ", heartbeats %" PRIu64 ", health objects %" PRIu64
              ", polls %" PRIu64 ", commands queued %" PRIu64 " run %" PRIu64
              " reported in %" PRIu64 " reports, lines accepted %" PRId64 "\n",
              total.exchanges, errs, kinds.empty() ? "none" : kinds.c_str(), total.enrolled,
              total.uploads, total.heartbeats, total.health, total.polls, queued.load(),
              total.commands, total.reports, acceptedLines);
  if (!o.accepted.empty()) {
    std::ofstream out(o.accepted);
    for (int i = 0; i < running_agents; i++)
      out << i << '\t' << agents[size_t(i)]->ackedShown.load() << '\n';
  }
  std::fflush(stdout);
  for (auto& g : guards) g.reset();
  for (auto& l : loops) l->stop();
  for (auto& t : running) t.join();
  std::_Exit(live.load() > 0 ? 1 : 0);
}
