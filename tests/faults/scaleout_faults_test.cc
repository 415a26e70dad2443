// The relay tier scaled out: a fleet of simulated agents (bench/fleet) drives
// two relays behind HAProxy in TCP mode in front of the reference server. One
// relay is killed with SIGKILL midway and started again later. The exchanges
// under way on it fail and come again at the agents' next cycle; the other
// relay carries the whole fleet meanwhile; once the restarted relay is
// marked up it takes its share again on its own, as the survivor retires its
// kept connections (the last reply says "Connection: close") and the agents
// connect again through the balancer, nothing done on HAProxy's side and no
// exchange failing for it. Every line the fleet had accepted must be in the
// server's database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "central/central_harness.h"
#include "faults/support.h"
#include "relay/harness.h"
#include "support/temp_dir.h"

namespace faults {
namespace {

using relaytest::freePort;
using relaytest::relayProcess;

// A helper program run with its output in a file; killed when it goes.
class child {
 public:
  child(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        ::close(fd);
      }
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~child() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Waits for the end; the exit status, or -1 when it did not end in time.
  int wait(std::chrono::seconds limit) {
    auto until = clock_type::now() + limit;
    while (clock_type::now() < until) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

bool onPath(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// One HAProxy runtime command over its socket; the answer's text.
std::string haproxyCommand(const std::string& socketPath, const std::string& command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string line = command + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
      char b[4096];
      ssize_t n;
      while ((n = ::recv(fd, b, sizeof b, 0)) > 0) out.append(b, size_t(n));
    }
  }
  ::close(fd);
  return out;
}

// Per relay: its state and current sessions, from HAProxy's "show stat"
// (CSV: pxname, svname, ..., scur is the 5th field, status the 18th).
struct relayStat {
  std::string status;
  int64_t sessions = 0;
};
std::map<std::string, relayStat> relayStats(const std::string& socketPath) {
  std::map<std::string, relayStat> out;
  std::istringstream in(haproxyCommand(socketPath, "show stat"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) f.push_back(cell);
    if (f.size() < 18 || f[0] != "relays" || f[1].rfind("relay", 0) != 0) continue;
    out[f[1]] = {f[17], std::atoll(f[4].c_str())};
  }
  return out;
}

// The simulator's progress lines: seconds since its start -> (exchanges,
// errors) counted since its last step began.
std::map<int, std::pair<int64_t, int64_t>> progressOf(const std::string& log) {
  std::map<int, std::pair<int64_t, int64_t>> out;
  std::istringstream in(de::testing::readText(log));
  std::string line;
  while (std::getline(in, line)) {
    int t = 0, agents = 0;
    long long ex = 0, err = 0;
    if (std::sscanf(line.c_str(), "progress t=%d agents=%d exchanges=%lld errors=%lld", &t, &agents,
                    &ex, &err) == 4)
      out[t] = {ex, err};
  }
  return out;
}

// Lines the fleet had accepted that the database lacks, and rows stored twice.
struct lookup {
  int64_t accepted = 0, missing = 0, twice = 0;
};
lookup lookUp(const std::string& db, const std::string& acceptedFile, const std::string& run) {
  lookup l;
  std::map<int64_t, int64_t> want;
  std::ifstream in(acceptedFile);
  int64_t a, n;
  while (in >> a >> n) {
    want[a] = n;
    l.accepted += n;
  }
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "SELECT json_extract(line, '$.a'), json_extract(line, '$.s'), count(*) "
                     "FROM alerts WHERE json_extract(line, '$.fleet') = ?1 GROUP BY 1, 2",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, run.c_str(), -1, SQLITE_TRANSIENT);
  int64_t found = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    int64_t agent = sqlite3_column_int64(st, 0), seq = sqlite3_column_int64(st, 1);
    int64_t c = sqlite3_column_int64(st, 2);
    auto it = want.find(agent);
    if (it != want.end() && seq < it->second) found++;
    l.twice += c - 1;
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  l.missing = l.accepted - found;
  return l;
}

std::string pct(double part, double whole) {
  return fmt(whole > 0 ? 100.0 * part / whole : 0, 0) + "%";
}

TEST(ScaleOutFaults, RelayKilledBehindBalancer) {
  FAULTS_ONLY_UNDER_SCRIPT();
  const bool lng = longForm();
  const int agents = lng ? 4000 : 400;
  const double cycle = lng ? 5 : 1;
  // The long form keeps the relays' defaults (a connection kept at most 100
  // requests or 60-120 s) and runs long enough after the restart to show
  // them; the quick one retires connections after 5-10 s.
  const int warm = lng ? 60 : 8, down = lng ? 60 : 10, after = lng ? 240 : 25;
  std::vector<std::string> relayEnv;
  if (!lng) relayEnv.push_back("DIRIVER_EDIVU_RELAY_MAX_AGE=10");
  row r("10 relay tier: " + std::to_string(agents) + " agents (cycle " + fmt(cycle, 0) +
            " s) through HAProxy (TCP) to two relays, kept connections retired after " +
            (lng ? std::string("100 requests or 60-120 s (the defaults)") : "5-10 s") +
            "; one relay killed (SIGKILL) midway, started again " + std::to_string(down) +
            " s later",
        "exchanges in flight on it fail and come again at the next cycle; no line lost; the "
        "survivor carries the whole fleet; the restarted one takes its share again with "
        "nothing done on the balancer, and no exchange fails from the restart on");
  if (!onPath("haproxy")) {
    r.skip("haproxy is not installed (scripts/setup.sh installs it)");
    return;
  }
  if (!std::filesystem::exists(DE_FLEET)) {
    r.skip("the fleet simulator was not built (DE_BENCH=OFF)");
    return;
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  de::testing::tempDir dir;
  // Every agent enrolls at its first cycle, all from the relays' one
  // address: the server's enrollment limits would spread that over minutes.
  de::testing::runningCentral central(
      {"--token", "fleet", "--enroll-limit", "0", "--enroll-peer-limit", "0"});
  std::string up = "http://127.0.0.1:" + std::to_string(central.port());
  int p1 = freePort(), p2 = freePort(), hp = freePort();
  relayProcess relay1(up, "127.0.0.1:" + std::to_string(p1), false, relayEnv);
  std::optional<relayProcess> relay2(std::in_place, up, "127.0.0.1:" + std::to_string(p2), false,
                                     relayEnv);
  ASSERT_TRUE(relay1.waitListening(p1));
  ASSERT_TRUE(relay2->waitListening(p2));

  std::string work = dir.path;
  std::string sock = work + "/haproxy.sock", cfg = work + "/haproxy.cfg";
  std::string gen = "bash -c 'source " DE_SOURCE_DIR "/bench/fleet/haproxy.sh && haproxy_config " +
                    work + " " + std::to_string(hp) + " " + std::to_string(p1) + " " +
                    std::to_string(p2) + "' > " + cfg;
  ASSERT_EQ(std::system(gen.c_str()), 0);
  child haproxy({"haproxy", "-f", cfg, "-db"}, work + "/haproxy.log");
  ASSERT_TRUE(waitFor(10s, [&] {
    auto s = relayStats(sock);
    return s.size() == 2 && s["relay1"].status == "UP" && s["relay2"].status == "UP";
  })) << de::testing::readText(work + "/haproxy.log");

  const std::string run = "scaleout" + std::to_string(getpid());
  const int total = warm + down + after;
  child fleet({DE_FLEET,
               "--target",
               "http://127.0.0.1:" + std::to_string(hp),
               "--token",
               "fleet",
               "--steps",
               std::to_string(agents),
               "--settle",
               "0",
               "--hold",
               std::to_string(total),
               "--cycle",
               fmt(cycle, 0),
               "--share",
               "0.2",
               "--lines",
               "5",
               "--command-share",
               "0",
               "--run",
               run,
               "--accepted",
               work + "/accepted.tsv",
               "--progress"},
              work + "/fleet.log");
  auto start = clock_type::now();
  auto at = [&](int s) { std::this_thread::sleep_until(start + std::chrono::seconds(s)); };

  at(warm);
  auto before = relayStats(sock);
  int64_t fds1Before = figuresOf(relay1.pid()).fds, fds2Before = figuresOf(relay2->pid()).fds;
  ASSERT_EQ(kill(relay2->pid(), SIGKILL), 0);
  auto killedAt = clock_type::now();
  bool markedDown =
      waitFor(10s, [&] { return relayStats(sock)["relay2"].status.rfind("DOWN", 0) == 0; });
  double downAfter = std::chrono::duration<double>(clock_type::now() - killedAt).count();
  relay2.reset();  // reaps the killed process

  // The survivor alone, from a cycle after the balancer marked the dead
  // relay down until the restart.
  int aloneFrom = int(std::chrono::duration<double>(clock_type::now() - start).count() + cycle + 1);
  at(warm + down - 1);
  auto alone = relayStats(sock);
  int64_t fds1Alone = figuresOf(relay1.pid()).fds;
  int aloneTo = int(std::chrono::duration<double>(clock_type::now() - start).count());

  at(warm + down);
  relay2.emplace(up, "127.0.0.1:" + std::to_string(p2), false, relayEnv);
  ASSERT_TRUE(relay2->waitListening(p2));
  auto restartedAt = clock_type::now();
  int restartSecond = int(std::chrono::duration<double>(restartedAt - start).count());
  bool markedUp = waitFor(10s, [&] { return relayStats(sock)["relay2"].status == "UP"; });
  double upAfter = std::chrono::duration<double>(clock_type::now() - restartedAt).count();
  // Nothing is done on HAProxy's side: the survivor's agents come back
  // through it as their connections are retired, and leastconn sends them
  // to the relay with fewer.
  std::map<std::string, relayStat> evenStats;
  bool evened = waitFor(std::chrono::seconds(total - warm - down - 2), [&] {
    evenStats = relayStats(sock);
    int64_t both = evenStats["relay1"].sessions + evenStats["relay2"].sessions;
    return both > 0 && evenStats["relay2"].sessions * 100 >= both * 40;
  });
  double evenAfter = std::chrono::duration<double>(clock_type::now() - restartedAt).count();
  std::this_thread::sleep_for(std::chrono::duration<double>(cycle));
  int64_t cpu1From = figuresOf(relay1.pid()).cpuTicks, cpu2From = figuresOf(relay2->pid()).cpuTicks;
  at(total - 1);
  auto shareTo = relayStats(sock);
  int64_t cpu1 = figuresOf(relay1.pid()).cpuTicks - cpu1From;
  int64_t cpu2 = figuresOf(relay2->pid()).cpuTicks - cpu2From;
  int64_t fds1After = figuresOf(relay1.pid()).fds, fds2After = figuresOf(relay2->pid()).fds;

  ASSERT_EQ(fleet.wait(60s), 0) << de::testing::readText(work + "/fleet.log");
  std::string out = de::testing::readText(work + "/fleet.log");
  auto progress = progressOf(work + "/fleet.log");
  auto count = [&](int t) {
    auto it = progress.lower_bound(t);
    return it == progress.end() ? std::pair<int64_t, int64_t>{0, 0} : it->second;
  };
  auto [exWarm, errWarm] = count(warm - 1);
  auto [exFrom, errFrom] = count(aloneFrom);
  auto [exTo, errTo] = count(aloneTo);
  auto [exRestart, errRestart] = count(restartSecond);
  long long exEnd = 0, errEnd = 0;
  if (size_t p = out.find("# totals: exchanges "); p != std::string::npos)
    std::sscanf(out.c_str() + p, "# totals: exchanges %lld, errors %lld", &exEnd, &errEnd);
  lookup l = lookUp(central.db(), work + "/accepted.tsv", run);

  r.add("before: relay1 " + std::to_string(before["relay1"].sessions) + " / relay2 " +
        std::to_string(before["relay2"].sessions) + " sessions (" + std::to_string(fds1Before) +
        " / " + std::to_string(fds2Before) + " descriptors), errors " + std::to_string(errWarm) +
        " of " + std::to_string(exWarm));
  r.add("relay2 killed: marked down after " + fmt(downAfter, 1) + " s; failed exchanges " +
        std::to_string(errTo) + " (" + pct(double(errTo), double(exTo)) + " of " +
        std::to_string(exTo) + " by the restart)");
  int64_t aloneEx = exTo - exFrom, aloneErr = errTo - errFrom;
  r.add("relay1 alone (" + std::to_string(aloneTo - aloneFrom) +
        " s): " + std::to_string(alone["relay1"].sessions) + " sessions, " +
        std::to_string(fds1Alone) + " descriptors, " + std::to_string(aloneEx) + " exchanges, " +
        std::to_string(aloneErr) + " failed");
  r.add("relay2 restarted: marked up after " + fmt(upAfter, 1) + " s; " +
        (evened ? "evened out (relay2 " + std::to_string(evenStats["relay2"].sessions) + " of " +
                      std::to_string(evenStats["relay1"].sessions + evenStats["relay2"].sessions) +
                      " sessions) " + fmt(evenAfter, 1) + " s after the restart"
                : "not evened out within " + fmt(evenAfter, 0) + " s") +
        ", nothing done on HAProxy; at the end: relay1 " +
        std::to_string(shareTo["relay1"].sessions) + " / relay2 " +
        std::to_string(shareTo["relay2"].sessions) + " sessions (" + std::to_string(fds1After) +
        " / " + std::to_string(fds2After) + " descriptors), relay2 spent " +
        pct(double(cpu2), double(cpu1 + cpu2)) + " of the relays' CPU time; failed exchanges " +
        "from the restart on " + std::to_string(errEnd - errRestart) + " of " +
        std::to_string(exEnd - exRestart));
  r.add("exchanges " + std::to_string(exEnd) + ", failed " + std::to_string(errEnd) +
        "; lines accepted " + std::to_string(l.accepted) + ", missing " +
        std::to_string(l.missing) + ", stored twice " + std::to_string(l.twice));

  EXPECT_TRUE(markedDown);
  EXPECT_TRUE(markedUp);
  EXPECT_EQ(errWarm, 0);
  EXPECT_GT(l.accepted, 0);
  EXPECT_EQ(l.missing, 0);
  // The survivor carried every agent, and nothing failed once the dead relay
  // was out of the rotation.
  EXPECT_GE(alone["relay1"].sessions, agents * 95 / 100);
  EXPECT_EQ(aloneErr, 0);
  EXPECT_GT(aloneEx, int64_t(double(agents) * 2 * (aloneTo - aloneFrom) / cycle * 0.5));
  // The restarted relay holds a fair part of the fleet again, by the
  // relays' own doing, and retiring connections failed no exchange.
  EXPECT_TRUE(evened);
  EXPECT_EQ(errEnd - errRestart, 0);
  EXPECT_GE(shareTo["relay2"].sessions * 100,
            (shareTo["relay1"].sessions + shareTo["relay2"].sessions) * 35);
  EXPECT_GE(cpu2 * 100, (cpu1 + cpu2) * 30);
}

}  // namespace
}  // namespace faults
