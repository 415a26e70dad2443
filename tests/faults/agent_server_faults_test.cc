// The central server fails in the ways a deployed agent meets: it is down, it
// answers 500, it never answers, and its replies lie. The sensor writes the
// whole time; afterwards every line must be on the server.
#include <gtest/gtest.h>

#include <random>

#include "agent/machine/identity.h"
#include "faults/agent_rig.h"

namespace faults {
namespace {

std::string seconds(const std::vector<double>& v) {
  std::string s;
  for (double d : v) s += (s.empty() ? "" : "/") + fmt(d, 1);
  return s.empty() ? "none" : s + " s";
}

// What the sensor wrote and how much of it the server lacks or got twice.
std::string deliveryText(agentRig& rig, int64_t missing, const delivery& d) {
  return "written " + std::to_string(rig.sens->written()) + ", missing " + std::to_string(missing) +
         ", duplicates " + std::to_string(d.duplicates());
}

// Every line written reached the server, and nothing it did not write.
void expectAllDelivered(bool all, int64_t missing, const delivery& d) {
  EXPECT_TRUE(all);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(d.foreign, 0);
}

TEST(AgentFaults, CentralDown) {
  FAULTS_ONLY_UNDER_SCRIPT();
  row r("1 central down: refused, then 500, then silent, then healthy",
        "every line written meanwhile delivered after recovery; no busy loop while down "
        "(one try per interval); an exchange gives up at 30 s; the key is kept");
  const bool lng = longForm();
  const auto phase = lng ? std::chrono::milliseconds(60s) : std::chrono::milliseconds(6s);
  const double interval = 0.5;
  agentRig rig(lng ? 500 : 200, interval);
  rig.startAgent();
  rig.watchState();
  ASSERT_TRUE(waitFor(20s, [&] { return rig.delivered().seen.size() > 0; })) << rig.agent->log();
  std::set<std::string> keyBefore = readKeys(rig.keysFile).ids;
  ASSERT_EQ(keyBefore.size(), 1u);
  int64_t rssHealthy = figuresOf(rig.agent->pid()).rssKiB;

  int failsBefore = rig.agent->count("envio falhou");
  rig.fr.set(frontMode::refuse);
  usage refused = watchUsage(rig.agent->pid(), phase);
  int refusedTries = rig.agent->count("envio falhou") - failsBefore;

  failsBefore = rig.agent->count("envio falhou");
  rig.fr.set(frontMode::fail500);
  usage failing = watchUsage(rig.agent->pid(), phase);
  int failingTries = rig.agent->count("envio falhou") - failsBefore;

  rig.fr.set(frontMode::silent);
  usage silent = watchUsage(rig.agent->pid(), lng ? 95s : 40s,
                            [&] { return !lng && !rig.fr.giveUps().empty(); });
  std::vector<double> giveUps = rig.fr.giveUps();
  rig.fr.set(frontMode::healthy);

  int64_t missing = -1;
  auto t0 = clock_type::now();
  bool all = rig.drain(90s, missing);
  double catchUp = std::chrono::duration<double>(clock_type::now() - t0).count();
  delivery d = rig.delivered();

  double phaseSecs = std::chrono::duration<double>(phase).count();
  int allowedTries = int(phaseSecs / interval) + 2;
  r.add(deliveryText(rig, missing, d) + ", all in " + fmt(catchUp, 1) + " s after recovery");
  // Each try reads the file's backlog again (up to 8 MiB a pass) and waits
  // the interval: the CPU of one try is that read, not a loop.
  auto perTry = [&](const usage& u, int tries) {
    return tries ? u.cpuPercent / 100.0 * phaseSecs * 1000.0 / tries : 0.0;
  };
  double refusedMs = perTry(refused, refusedTries), failingMs = perTry(failing, failingTries);
  r.add("refused " + fmt(phaseSecs, 0) + " s: " + std::to_string(refusedTries) +
        " tries (interval " + fmt(interval, 1) + " s), CPU " + fmt(refused.cpuPercent, 2) + "% (" +
        fmt(refusedMs, 1) + " ms a try), RSS max " + mib(refused.maxRssKiB) + " (healthy " +
        mib(rssHealthy) + ")");
  r.add("500 " + fmt(phaseSecs, 0) + " s: " + std::to_string(failingTries) + " tries, CPU " +
        fmt(failing.cpuPercent, 2) + "% (" + fmt(failingMs, 1) + " ms a try), RSS max " +
        mib(failing.maxRssKiB));
  r.add("silent: gave up after " + seconds(giveUps) + ", CPU " + fmt(silent.cpuPercent, 2) + "%");
  {
    std::lock_guard lk(rig.watch.mu);
    r.add("keys seen " + std::to_string(rig.watch.keyIds.size()) + ", enrollments " +
          std::to_string(rig.fr.enrollments()) + ", key absent in " +
          std::to_string(rig.watch.keysMissing) + "/" + std::to_string(rig.watch.looks) + " looks");
    EXPECT_EQ(rig.watch.keyIds, keyBefore);
    EXPECT_EQ(rig.watch.keysMissing, 0);
    EXPECT_EQ(rig.watch.tornKeys + rig.watch.tornState, 0);
  }
  expectAllDelivered(all, missing, d);
  EXPECT_TRUE(rig.agent->alive()) << rig.agent->how();
  EXPECT_EQ(rig.fr.enrollments(), 1);
  EXPECT_GE(refusedTries, 1);
  EXPECT_LE(refusedTries, allowedTries);
  EXPECT_LE(failingTries, allowedTries);
  EXPECT_LT(refusedMs, 100.0);
  EXPECT_LT(failingMs, 100.0);
  EXPECT_LT(silent.cpuPercent, 1.0);
  ASSERT_FALSE(giveUps.empty());
  for (double g : giveUps) {
    EXPECT_GE(g, 29.0);
    EXPECT_LE(g, 32.0);
  }
  // Nothing piles up while the lines wait: one read of the backlog at most
  // (an 8 MiB chunk, its lines and a batch).
  EXPECT_LT(std::max(refused.maxRssKiB, failing.maxRssKiB), rssHealthy + 24 * 1024);
}

struct lie {
  const char* name;
  frontMode mode;
};

TEST(AgentFaults, RepliesThatLie) {
  FAULTS_ONLY_UNDER_SCRIPT();
  row r(
      "2 replies that lie: cut mid-body, gzip that does not inflate, 1 GiB, one byte a "
      "second, 401 to every upload",
      "nothing crashes; memory within the 1 MiB read cap plus buffers; a 401 drops the key "
      "and enrollment follows; every line delivered");
  const bool lng = longForm();
  const double interval = 0.5;
  agentRig rig(lng ? 500 : 200, interval);
  rig.startAgent();
  rig.watchState();
  ASSERT_TRUE(waitFor(20s, [&] { return rig.delivered().seen.size() > 0; })) << rig.agent->log();
  std::set<std::string> keyBefore = readKeys(rig.keysFile).ids;
  int64_t rssHealthy = 0;
  for (int i = 0; i < 10; i++) {
    rssHealthy = std::max(rssHealthy, figuresOf(rig.agent->pid()).rssKiB);
    std::this_thread::sleep_for(100ms);
  }

  const lie lies[] = {{"cut", frontMode::cutBody},
                      {"bad gzip", frontMode::badGzip},
                      {"1 GiB", frontMode::huge},
                      {"1 byte/s", frontMode::dribble}};
  int64_t rssMax = 0, rssSmallReplies = 0, rssHugeReplies = 0;
  for (const lie& l : lies) {
    int uploads = rig.fr.uploads();
    rig.fr.set(l.mode);
    auto span = lng ? std::chrono::milliseconds(30s) : std::chrono::milliseconds(3s);
    std::function<bool()> until;
    if (l.mode == frontMode::dribble) {
      span = lng ? std::chrono::milliseconds(70s) : std::chrono::milliseconds(40s);
      if (!lng) until = [&] { return !rig.fr.giveUps().empty(); };
    }
    usage u = watchUsage(rig.agent->pid(), span, until);
    rssMax = std::max(rssMax, u.maxRssKiB);
    if (l.mode == frontMode::huge) rssHugeReplies = u.maxRssKiB;
    if (l.mode == frontMode::cutBody || l.mode == frontMode::badGzip)
      rssSmallReplies = std::max(rssSmallReplies, u.maxRssKiB);
    r.add(std::string(l.name) + ": " + std::to_string(rig.fr.uploads() - uploads) +
          " uploads, RSS max " + mib(u.maxRssKiB) + ", CPU " + fmt(u.cpuPercent, 1) + "%");
    EXPECT_TRUE(rig.agent->alive()) << l.name << ": " << rig.agent->how();
    EXPECT_GT(rig.fr.uploads(), uploads) << l.name;
  }
  r.add("1 GiB replies: " + mib(rig.fr.hugeBytesSent() / 1024) +
        " went out before the agent hung up");
  r.add("1 byte/s: gave up after " + seconds(rig.fr.giveUps()));

  int enrollBefore = rig.fr.enrollments();
  int refusedBefore = rig.agent->count("chave recusada");
  rig.fr.set(frontMode::reject401);
  // Long enough for the key to be refused, dropped and replaced twice.
  usage u401 = watchUsage(rig.agent->pid(), 30s, [&] {
    return !lng && rig.fr.enrollments() - enrollBefore >= 2 &&
           rig.agent->count("chave recusada") - refusedBefore >= 2;
  });
  rssMax = std::max(rssMax, u401.maxRssKiB);
  int refusedKeys = rig.agent->count("chave recusada") - refusedBefore;
  int reEnrolled = rig.fr.enrollments() - enrollBefore;
  rig.fr.set(frontMode::healthy);

  int64_t missing = -1;
  bool all = rig.drain(90s, missing);
  delivery d = rig.delivered();
  std::set<std::string> keyAfter = readKeys(rig.keysFile).ids;
  r.add("401: " + std::to_string(refusedKeys) + " keys refused and dropped, " +
        std::to_string(reEnrolled) + " enrollments, key after " +
        (keyAfter != keyBefore && keyAfter.size() == 1 ? "new" : "NOT new"));
  r.add("RSS max " + mib(rssMax) + " (healthy " + mib(rssHealthy) + ")");
  r.add(deliveryText(rig, missing, d));
  expectAllDelivered(all, missing, d);
  EXPECT_TRUE(rig.agent->alive()) << rig.agent->how();
  EXPECT_GE(refusedKeys, 1);
  EXPECT_GE(reEnrolled, 1);
  EXPECT_EQ(keyAfter.size(), 1u);
  EXPECT_NE(keyAfter, keyBefore);
  EXPECT_GT(rig.fr.hugeBytesSent(), int64_t(1) << 20);
  EXPECT_LT(rig.fr.hugeBytesSent(), int64_t(1) << 30);
  // A 1 GiB reply costs the 1 MiB read cap and its buffers over a small one;
  // a backlog that built up meanwhile is read a chunk at a time.
  EXPECT_LT(rssHugeReplies, rssSmallReplies + 4 * 1024);
  EXPECT_LT(rssMax, rssHealthy + 24 * 1024);
  {
    std::lock_guard lk(rig.watch.mu);
    EXPECT_EQ(rig.watch.tornKeys + rig.watch.tornState, 0);
  }
}

// Hostile key material: the server hands out key ids no request header can
// carry, and an operator writes such ids into keys.json by hand. Neither may
// end the agent (once, or at every start), be stored, or reach the wire.
TEST(AgentFaults, HostileReplies) {
  FAULTS_ONLY_UNDER_SCRIPT();
  row r(
      "9 hostile replies: enrollment answered with a 70,000-byte key id or one holding a line "
      "break and a field, 401 to every upload; keys.json written by hand with a 10 MB key id, "
      "then with one holding a line break and a field",
      "the agent never ends; no such key is stored or sent, no field of it reaches the server; "
      "a key read from keys.json that cannot be sent is left out and the agent enrolls anew; "
      "every line delivered");
  const bool lng = longForm();
  agentRig rig(200, 0.5);
  rig.startAgent();
  rig.watchState();
  ASSERT_TRUE(waitFor(20s, [&] { return rig.delivered().seen.size() > 0; })) << rig.agent->log();

  auto sane = [](const std::string& id) {
    return id.size() <= 65533 && id.find_first_of("\r\n") == std::string::npos;
  };
  rig.fr.set(frontMode::hostileKeys);
  usage hostile = watchUsage(rig.agent->pid(), lng ? 60s : 20s,
                             [&] { return !lng && rig.fr.hostileKeysSent() >= 6; });
  int handedOut = rig.fr.hostileKeysSent();
  bool aliveThrough = rig.agent->alive();
  int storedHostile = 0;
  {
    std::lock_guard lk(rig.watch.mu);
    for (const std::string& id : rig.watch.keyIds) storedHostile += !sane(id);
  }
  int enrollBefore = rig.fr.enrollments();
  rig.fr.set(frontMode::healthy);
  auto t0 = clock_type::now();
  bool reEnrolled = waitFor(30s, [&] {
    keysView k = readKeys(rig.keysFile);
    return rig.fr.enrollments() > enrollBefore && k.ids.size() == 1 && sane(*k.ids.begin());
  });
  double enrollSecs = std::chrono::duration<double>(clock_type::now() - t0).count();
  r.add("enrollment: " + std::to_string(handedOut) + " hostile keys handed out, agent " +
        (aliveThrough ? "running" : "ENDED (" + rig.agent->how() + ")") + ", stored " +
        std::to_string(storedHostile) + ", CPU " + fmt(hostile.cpuPercent, 1) + "%, RSS max " +
        mib(hostile.maxRssKiB) + "; sane again: enrolled " +
        (reEnrolled ? "in " + fmt(enrollSecs, 1) + " s" : "NOT"));
  EXPECT_TRUE(aliveThrough) << rig.agent->how();
  EXPECT_GE(handedOut, 2);
  EXPECT_EQ(storedHostile, 0);
  EXPECT_TRUE(reEnrolled);
  // The backlog goes out before the next stop, which would otherwise cut its
  // delivery short and send its accepted batches again after the restart.
  const int64_t writtenSoFar = rig.sens->written();
  waitFor(90s, [&] { return int64_t(rig.delivered().seen.size()) >= writtenSoFar; });

  struct byHand {
    const char* name;
    std::string escapedID;
  } files[] = {
      {"10 MB key id", std::string(10'000'000, 'k')},
      {"key id with a line break", "k_a\\r\\nX-Injected: yes"},
  };
  int run = 0;
  for (const byHand& f : files) {
    rig.agent->stop();
    de::testing::writeText(rig.keysFile, R"({")" + de::machine::tid(rig.token) +
                                             R"(":{"key_id":")" + f.escapedID +
                                             R"(","secret":"s","expires":1900000000}})");
    int before = rig.fr.enrollments();
    int uploadsBefore = rig.fr.uploads();
    rig.agent = std::make_unique<agentProcess>(
        rig.dir / "agent.json", rig.dir / ("agent-" + std::to_string(++run) + ".log"));
    t0 = clock_type::now();
    bool enrolled = waitFor(30s, [&] {
      keysView k = readKeys(rig.keysFile);
      return rig.fr.enrollments() > before && rig.fr.uploads() > uploadsBefore && k.whole &&
             k.ids.size() == 1 && sane(*k.ids.begin());
    });
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::this_thread::sleep_for(2s);  // a few cycles more on the new key
    bool alive = rig.agent->alive();
    r.add(std::string("keys.json by hand, ") + f.name + ": agent " +
          (alive ? "running" : "ENDED (" + rig.agent->how() + ")") + ", enrolled anew " +
          (enrolled ? "in " + fmt(secs, 1) + " s" : "NOT"));
    EXPECT_TRUE(alive) << f.name << ": " << rig.agent->how();
    EXPECT_TRUE(enrolled) << f.name;
  }
  r.add("headers injected " + std::to_string(rig.fr.injectedHeaders()));
  EXPECT_EQ(rig.fr.injectedHeaders(), 0);

  int64_t missing = -1;
  bool all = rig.drain(90s, missing);
  delivery d = rig.delivered();
  r.add(deliveryText(rig, missing, d));
  expectAllDelivered(all, missing, d);
  EXPECT_TRUE(rig.agent->alive()) << rig.agent->how();
}

TEST(AgentFaults, Soak) {
  if (!longForm()) GTEST_SKIP() << "the soak is a long form (scripts/faults.sh --long)";
  FAULTS_ONLY_UNDER_SCRIPT();
  const int minutes = 30;
  row r("5 soak: " + std::to_string(minutes) +
            " min at 2,000 lines/s with faults 1-2 at random "
            "moments",
        "RSS and open descriptors flat (no leak); every line delivered");
  agentRig rig(2000, 1.0);
  rig.startAgent();
  ASSERT_TRUE(waitFor(20s, [&] { return rig.delivered().seen.size() > 0; })) << rig.agent->log();
  const frontMode kinds[] = {frontMode::refuse,  frontMode::fail500,  frontMode::silent,
                             frontMode::cutBody, frontMode::badGzip,  frontMode::huge,
                             frontMode::dribble, frontMode::reject401};
  const char* names[] = {"refused", "500", "silent", "cut", "bad gzip", "1 GiB", "1 byte/s", "401"};
  std::mt19937 rng(2026);
  struct sample {
    double minute;
    int64_t rss;
    int fds;
  };
  std::vector<sample> samples;
  std::map<std::string, int> injected;
  auto t0 = clock_type::now();
  auto end = t0 + std::chrono::minutes(minutes);
  auto nextFault = t0 + std::chrono::seconds(30 + rng() % 60);
  auto faultEnd = clock_type::time_point::max();
  while (clock_type::now() < end) {
    auto now = clock_type::now();
    if (now >= nextFault && rig.fr.mode() == frontMode::healthy) {
      int k = int(rng() % std::size(kinds));
      rig.fr.set(kinds[k]);
      injected[names[k]]++;
      faultEnd = now + std::chrono::seconds(5 + rng() % 35);
    }
    if (now >= faultEnd) {
      rig.fr.set(frontMode::healthy);
      faultEnd = clock_type::time_point::max();
      nextFault = now + std::chrono::seconds(30 + rng() % 60);
    }
    procFigures f = figuresOf(rig.agent->pid());
    samples.push_back({std::chrono::duration<double>(now - t0).count() / 60, f.rssKiB, f.fds});
    ASSERT_TRUE(rig.agent->alive()) << rig.agent->how();
    std::this_thread::sleep_for(5s);
  }
  rig.fr.set(frontMode::healthy);
  int64_t missing = -1;
  bool all = rig.drain(600s, missing);
  delivery d = rig.delivered();
  // Flat: what the agent holds between faults does not creep up. Medians of
  // each half, since a fault's own buffers come and go (a 1 GiB reply in one
  // half only must not read as a leak).
  auto median = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? int64_t(0) : v[v.size() / 2];
  };
  std::vector<int64_t> rss1, rss2, fds1, fds2;
  for (auto& s : samples) {
    if (s.minute < 2) continue;  // warm-up
    bool second = s.minute >= minutes / 2.0;
    (second ? rss2 : rss1).push_back(s.rss);
    (second ? fds2 : fds1).push_back(s.fds);
  }
  int64_t rssFirst = median(rss1), rssSecond = median(rss2);
  int64_t fdsFirst = median(fds1), fdsSecond = median(fds2);
  int64_t rssMax = 0, fdsMax = 0;
  for (auto& s : samples) {
    rssMax = std::max(rssMax, s.rss);
    fdsMax = std::max(fdsMax, int64_t(s.fds));
  }
  std::string kindsSeen;
  for (auto& [name, n] : injected)
    kindsSeen += (kindsSeen.empty() ? "" : ", ") + name + " x" + std::to_string(n);
  r.add("faults injected: " + kindsSeen);
  r.add("median RSS min 2-" + std::to_string(minutes / 2) + " " + mib(rssFirst) + ", min " +
        std::to_string(minutes / 2) + "-" + std::to_string(minutes) + " " + mib(rssSecond) +
        " (max " + mib(rssMax) + "); median fds " + std::to_string(fdsFirst) + " then " +
        std::to_string(fdsSecond) + " (max " + std::to_string(fdsMax) + ")");
  r.add(deliveryText(rig, missing, d));
  expectAllDelivered(all, missing, d);
  EXPECT_LE(rssSecond, rssFirst + 2048);
  EXPECT_LE(fdsSecond, fdsFirst);
}

}  // namespace
}  // namespace faults
