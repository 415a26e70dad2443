// The relay under hostile clients and a failing central server: slow-header
// clients beside agents posting at full rate, upstream faults of every kind,
// and malformed requests at rate. The relay must keep serving, keep its
// memory bounded, and never pass on a request that a server could read in
// two ways.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "faults/support.h"
#include "relay/harness.h"

namespace faults {
namespace {

using relaytest::client;
using relaytest::freePort;
using relaytest::relayProcess;
using relaytest::seenRequest;
using relaytest::upstream;
using relaytest::upstreamConn;

void raiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// 64 agents posting 1 KiB batches over kept-alive connections as fast as the
// relay answers; the latency of every exchange in milliseconds.
struct agentLoad {
  std::vector<double> latencies;
  int failures = 0;
};

agentLoad postAtFullRate(int port, int agents, std::chrono::milliseconds span) {
  std::mutex mu;
  agentLoad total;
  std::vector<std::thread> threads;
  std::string body(1024, 'a');
  std::string req = relaytest::request("POST", "/api/ingest", "", body);
  for (int i = 0; i < agents; i++) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      int failed = 0;
      auto until = clock_type::now() + span;
      auto cl = std::make_unique<client>(port);
      while (clock_type::now() < until) {
        auto t0 = clock_type::now();
        relaytest::response res;
        if (cl->ok() && cl->send(req)) res = cl->read(false, 10s);
        if (res.status != 200 || !res.complete) {
          failed++;
          cl = std::make_unique<client>(port);
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        // The relay retires a kept connection through a reply that says so;
        // an agent then opens a new one, as the agent's own client does.
        std::string conn = res.header("Connection");
        for (char& c : conn) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (conn == "close") cl = std::make_unique<client>(port);
      }
      std::lock_guard lk(mu);
      total.latencies.insert(total.latencies.end(), mine.begin(), mine.end());
      total.failures += failed;
    });
  }
  for (auto& t : threads) t.join();
  return total;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

int64_t rssOf(pid_t pid) {
  return pid > 0 ? figuresOf(pid).rssKiB : 0;
}

// Slow clients: each connects and sends its request headers one byte every
// few seconds. Records how long the relay let each one hang on.
class slowClients {
 public:
  slowClients(int port, int count) : port_(port) {
    std::mt19937 rng(11);
    auto now = clock_type::now();
    for (int i = 0; i < count; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        connectFailures++;
        continue;
      }
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      conns_.push_back({fd, now, now + std::chrono::milliseconds(rng() % 3000), 0, false});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~slowClients() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (!c.closed) ::close(c.fd);
  }
  // Seconds each connection lasted before the relay closed it.
  std::vector<double> cutAfter() {
    std::lock_guard lk(mu_);
    return cut_;
  }
  size_t open() const { return conns_.size(); }
  int connectFailures = 0;

 private:
  struct conn {
    int fd;
    clock_type::time_point started, next;
    size_t sent;
    bool closed;
  };
  void run() {
    const std::string head =
        "POST /api/ingest HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 2\r\n";
    std::mt19937 rng(12);
    while (!stop_) {
      auto now = clock_type::now();
      for (auto& c : conns_) {
        if (c.closed) continue;
        char b[256];
        ssize_t n = ::recv(c.fd, b, sizeof b, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          c.closed = true;
          ::close(c.fd);
          std::lock_guard lk(mu_);
          cut_.push_back(std::chrono::duration<double>(now - c.started).count());
          continue;
        }
        if (now >= c.next) {
          ::send(c.fd, head.data() + (c.sent % head.size()), 1, MSG_NOSIGNAL);
          c.sent++;
          c.next = now + std::chrono::milliseconds(2000 + rng() % 2000);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  int port_;
  std::vector<conn> conns_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> cut_;
  std::thread thread_;
};

std::string ms(double v) {
  return fmt(v, 2) + " ms";
}

TEST(RelayFaults, SlowHeaderClientsBesideBusyAgents) {
  FAULTS_ONLY_UNDER_SCRIPT();
  row r("6 relay: 2,000 clients sending headers a byte every 2-4 s beside 64 agents at full rate",
        "slow clients cut at 15 s; the agents' p99 within 2x of the quiet run; relay memory "
        "within its 10,000-idle-connection figure (64 MiB)");
  raiseFileLimit();
  const bool lng = longForm();
  const auto span = lng ? std::chrono::milliseconds(60s) : std::chrono::milliseconds(8s);
  relaytest::site s;
  ASSERT_TRUE(s.listening);
  pid_t relay = s.relay.pid();
  ASSERT_GT(relay, 0);
  int64_t rssIdle = rssOf(relay);

  postAtFullRate(s.port, 64, 2s);  // warm-up: connections and pools filled
  agentLoad quiet = postAtFullRate(s.port, 64, span);
  int64_t rssQuiet = rssOf(relay);

  int waves = lng ? 4 : 1;
  std::vector<double> cuts;
  agentLoad busy;
  int64_t rssBusy = 0;
  size_t slowOpen = 0;
  for (int w = 0; w < waves; w++) {
    slowClients slow(s.port, 2000);
    slowOpen += slow.open();
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        rssBusy = std::max(rssBusy, rssOf(relay));
        std::this_thread::sleep_for(200ms);
      }
    });
    auto t0 = clock_type::now();
    agentLoad part = postAtFullRate(s.port, 64, std::min<std::chrono::milliseconds>(span, 12s));
    busy.latencies.insert(busy.latencies.end(), part.latencies.begin(), part.latencies.end());
    busy.failures += part.failures;
    // Every slow client must be cut by the 15-second limit.
    waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(20s - (clock_type::now() - t0)),
            [&] { return slow.cutAfter().size() == slow.open(); });
    done = true;
    sampler.join();
    auto c = slow.cutAfter();
    cuts.insert(cuts.end(), c.begin(), c.end());
  }
  double q99 = percentile(quiet.latencies, 0.99), b99 = percentile(busy.latencies, 0.99);
  double cutMin = cuts.empty() ? 0 : *std::min_element(cuts.begin(), cuts.end());
  double cutMax = cuts.empty() ? 0 : *std::max_element(cuts.begin(), cuts.end());
  r.add("quiet: " + std::to_string(quiet.latencies.size()) + " posts, p50 " +
        ms(percentile(quiet.latencies, 0.5)) + ", p99 " + ms(q99));
  r.add("with slow clients: " + std::to_string(busy.latencies.size()) + " posts, p50 " +
        ms(percentile(busy.latencies, 0.5)) + ", p99 " + ms(b99) + " (" + fmt(b99 / q99, 2) +
        "x), failed " + std::to_string(busy.failures + quiet.failures));
  r.add(std::to_string(cuts.size()) + "/" + std::to_string(slowOpen) + " slow clients cut after " +
        fmt(cutMin, 1) + "-" + fmt(cutMax, 1) + " s");
  r.add("relay RSS idle " + mib(rssIdle) + ", quiet " + mib(rssQuiet) + ", with slow clients " +
        mib(rssBusy));
  EXPECT_EQ(busy.failures + quiet.failures, 0);
  EXPECT_EQ(cuts.size(), slowOpen);
  EXPECT_GE(cutMin, 14.5);
  EXPECT_LE(cutMax, 17.0);
  EXPECT_LE(b99, 2 * q99);
  EXPECT_LT(rssBusy, 64 * 1024);
  EXPECT_EQ(::kill(relay, 0), 0) << "relay ended";
}

}  // namespace
}  // namespace faults

namespace faults {
namespace {

// A stand-in central server that fails by request: the query says how.
struct failingCentral {
  std::atomic<bool> release{false};
  std::atomic<int64_t> endlessSent{0};
  std::atomic<bool> endlessRunning{false};
  std::unique_ptr<upstream> up;

  failingCentral() {
    up = std::make_unique<upstream>([this](const seenRequest& r, const upstreamConn& c) {
      if (r.target.find("f=reset") != std::string::npos) {
        // Part of the reply, then the connection is reset.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'r'));
        linger l{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return false;
      }
      if (r.target.find("f=silent") != std::string::npos) {
        auto until = clock_type::now() + 50s;
        while (!release && clock_type::now() < until) std::this_thread::sleep_for(50ms);
        return false;
      }
      if (r.target.find("f=endless") != std::string::npos) {
        endlessRunning = true;
        if (c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) {
          std::string chunk = "10000\r\n" + std::string(0x10000, 'e') + "\r\n";
          while (!release && c.send(chunk)) endlessSent += int64_t(chunk.size());
        }
        endlessRunning = false;
        return false;
      }
      return upstream::echo(r, c);
    });
  }
  ~failingCentral() { release = true; }
};

TEST(RelayFaults, UpstreamFaults) {
  FAULTS_ONLY_UNDER_SCRIPT();
  row r(
      "7 relay: central refuses, resets mid-reply, never answers, sends a reply that never "
      "ends to an agent that stopped reading",
      "502 with its 33-byte body (40 s limit for no answer), a cut reply passed on as cut; "
      "memory bounded under back-pressure; the relay keeps serving other agents");
  const bool lng = longForm();

  // Refused: nothing listens where the central server should be.
  {
    int port = freePort();
    relayProcess relay("http://127.0.0.1:" + std::to_string(freePort()),
                       "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(relay.waitListening(port));
    int good = 0;
    for (int i = 0; i < 5; i++) {
      client cl(port);
      cl.send(relaytest::request("POST", "/api/ingest", "", "{}"));
      relaytest::response res = cl.read();
      good += res.status == 502 && res.body == "{\"error\":\"central indisponível\"}";
    }
    size_t logged = relay.logLines().size();
    r.add("refused: " + std::to_string(good) + "/5 answered 502 with the 33-byte body, " +
          std::to_string(logged) + " log lines");
    EXPECT_EQ(good, 5);
    EXPECT_EQ(logged, 5u);
  }

  failingCentral central;
  int port = freePort();
  relayProcess relay("http://127.0.0.1:" + std::to_string(central.up->port()),
                     "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(relay.waitListening(port));
  pid_t pid = relay.pid();

  // Other agents post the whole time and must be served throughout.
  std::atomic<bool> othersDone{false};
  agentLoad others;
  std::thread load([&] {
    auto span = lng ? std::chrono::milliseconds(120s) : std::chrono::milliseconds(45s);
    others = postAtFullRate(port, 8, span);
    othersDone = true;
  });

  // No answer: the wait runs beside the other faults.
  std::atomic<double> silentSecs{0};
  std::atomic<int> silentStatus{0};
  std::string silentBody;
  std::thread silent([&] {
    client cl(port);
    auto t0 = clock_type::now();
    cl.send(relaytest::request("POST", "/api/ingest?f=silent", "", "{}"));
    relaytest::response res = cl.read(false, 60s);
    silentSecs = std::chrono::duration<double>(clock_type::now() - t0).count();
    silentStatus = res.status;
    silentBody = res.body;
  });

  // Reset in mid-reply: the agent sees the reply break off, not a whole one.
  int resetsCut = 0;
  for (int i = 0; i < 5; i++) {
    client cl(port);
    cl.send(relaytest::request("POST", "/api/ingest?f=reset", "", "{}"));
    relaytest::response res = cl.read(false, 10s);
    resetsCut += res.status == 200 && !res.complete && res.body.size() < 100000;
  }
  r.add("reset mid-reply: " + std::to_string(resetsCut) + "/5 passed on as cut");
  EXPECT_EQ(resetsCut, 5);

  // A reply that never ends while the agent does not read.
  int64_t rssBefore = rssOf(pid), rssPeak = rssBefore;
  int64_t sentWhileStalled = 0;
  bool endedAfterHangUp = false;
  {
    client cl(port);
    cl.send(relaytest::request("POST", "/api/ingest?f=endless", "", "{}"));
    std::string first = cl.readSome(5s);
    auto stall = lng ? 60s : 8s;
    auto t0 = clock_type::now();
    while (clock_type::now() - t0 < stall) {
      rssPeak = std::max(rssPeak, rssOf(pid));
      std::this_thread::sleep_for(200ms);
    }
    sentWhileStalled = central.endlessSent.load();
    EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first.substr(0, 80);
  }
  endedAfterHangUp = waitFor(5s, [&] { return !central.endlessRunning; });
  r.add("endless reply, agent not reading: central got " + mib(sentWhileStalled / 1024) +
        " out, relay RSS " + mib(rssBefore) + " -> peak " + mib(rssPeak) +
        (endedAfterHangUp ? "; upstream closed when the agent hung up" : "; upstream NOT closed"));
  EXPECT_LT(sentWhileStalled, int64_t(32) << 20);
  EXPECT_LT(rssPeak - rssBefore, 16 * 1024);
  EXPECT_TRUE(endedAfterHangUp);

  silent.join();
  r.add("no answer: " + std::to_string(silentStatus.load()) + " after " +
        fmt(silentSecs.load(), 1) + " s");
  EXPECT_EQ(silentStatus.load(), 502);
  EXPECT_EQ(silentBody, "{\"error\":\"central indisponível\"}");
  EXPECT_GE(silentSecs.load(), 39.5);
  EXPECT_LE(silentSecs.load(), 42.0);
  central.release = true;
  load.join();
  r.add("other agents meanwhile: " + std::to_string(others.latencies.size()) + " posts, failed " +
        std::to_string(others.failures) + ", p99 " + ms(percentile(others.latencies, 0.99)));
  EXPECT_EQ(others.failures, 0);
  EXPECT_GT(others.latencies.size(), 100u);
  EXPECT_EQ(::kill(pid, 0), 0) << "relay ended";
}

// ---- hostile requests ----

// Requests that a server could read in two ways: the relay must refuse them.
// Each carries a second request in its body that would come out upstream if
// the relay framed it one way and the server the other, or a path that a
// server could resolve outside the agent endpoints.
std::vector<std::string> ambiguous(int64_t id) {
  std::string tag = "/api/ingest?amb=" + std::to_string(id);
  std::string smuggled = "POST /api/ingest?smuggled=" + std::to_string(id) +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  std::string chunkedBody = "0\r\n\r\n" + smuggled;
  std::string cl = std::to_string(chunkedBody.size());
  std::string start = "POST " + tag + " HTTP/1.1\r\nHost: relay.test\r\n";
  auto pathCase = [&](const std::string& path) {
    return "POST " + path + "?amb=" + std::to_string(id) +
           " HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 2\r\n\r\n{}";
  };
  return {
      start + "Content-Length: " + cl + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody,
      start + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunkedBody,
      start + "Content-Length: 5\r\nContent-Length: " + cl + "\r\n\r\n" + chunkedBody,
      start + "Content-Length: 5, " + cl + "\r\n\r\n" + chunkedBody,
      start + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunkedBody,
      start + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n" + chunkedBody,
      start + "Transfer-Encoding : chunked\r\nContent-Length: 5\r\n\r\n" + chunkedBody,
      start + "Content-Length : 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody,
      start + "Content-Length: +5\r\n\r\n" + chunkedBody,
      start + "Content-Length: 0x5\r\n\r\n" + chunkedBody,
      start + "Content-Length: -1\r\n\r\n" + chunkedBody,
      start + "Content-Length: 99999999999999999999999\r\n\r\n" + chunkedBody,
      start + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff1\r\n" + smuggled,
      start + "Transfer-Encoding: chunked\r\n\r\n5 ;\r\n{}{}{\r\n0\r\n\r\n" + smuggled,
      start + "X-Fold: a\r\n Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunkedBody,
      start + "Transfer-Encoding:\tchunked\r\nContent-Length: 5\r\n\r\n" + chunkedBody,
      start + "Transfer-Encoding: xchunked\r\n\r\n" + chunkedBody,
      start +
          "Content-Length: 5\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
          chunkedBody,
      // Framing that Connection would have the relay drop.
      start + "Connection: keep-alive, Content-Length\r\nContent-Length: " +
          std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
      start + "Connection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody,
      // Paths a server behind the relay could read otherwise.
      pathCase("/api/agent/..\\..\\admin/commands"),
      pathCase("/api/agent/..;/..;/admin/commands"),
      pathCase("/api/agent/%c0%ae%c0%ae/%c0%ae%c0%ae/admin/commands"),
      pathCase("/api/agent/%2e%2e/%2E%2E/admin/commands"),
      pathCase("/agent/..%2f..%5cadmin/commands"),
      pathCase("/api/agent/%252e%252e/%252e%252e/admin/commands"),
      pathCase("/api/agent/x%00%0d%0a%1b[2J"),
  };
}

std::string mutate(std::string s, std::mt19937& rng) {
  int edits = 1 + int(rng() % 4);
  static const std::string interesting[] = {"\r\n",
                                            "\n",
                                            "\r",
                                            ":",
                                            " ",
                                            "\t",
                                            "\0",
                                            "chunked",
                                            "Content-Length: ",
                                            "Transfer-Encoding: ",
                                            "0\r\n\r\n",
                                            "\xff",
                                            "HTTP/1.0",
                                            "HTTP/2",
                                            "%00",
                                            ".."};
  for (int i = 0; i < edits && !s.empty(); i++) {
    size_t at = rng() % s.size();
    switch (rng() % 5) {
      case 0:
        s[at] = char(rng() % 256);
        break;
      case 1:
        s.erase(at, 1 + rng() % 8);
        break;
      case 2:
        s.insert(at, interesting[rng() % std::size(interesting)]);
        break;
      case 3:
        s.insert(at, std::string(1 + rng() % 3, s[at]));
        break;
      case 4:
        s.resize(at);
        break;
    }
  }
  return s;
}

// What reached the stand-in server that a hostile request could have put
// there: a smuggled request, an ambiguous one passed on, or a request with
// two framings.
std::string suspicious(const seenRequest& q) {
  if (q.target.find("smuggled") != std::string::npos) return "smuggled request " + q.target;
  if (q.target.find("amb=") != std::string::npos) return "ambiguous request passed on " + q.target;
  if (q.count("Content-Length") > 1) return "two Content-Length headers";
  if (q.count("Content-Length") && q.count("Transfer-Encoding"))
    return "Content-Length and Transfer-Encoding";
  return "";
}

TEST(RelayFaults, HostileRequestsAtRate) {
  FAULTS_ONLY_UNDER_SCRIPT();
  row r(
      "8 relay: malformed and hostile requests at rate (fuzzing client over sockets): "
      "ambiguous framings, a Connection that names Content-Length or Transfer-Encoding over "
      "a body holding a second request, paths with backslashes, \";\" parameters, escaped "
      "dots, slashes, backslashes or percent signs, overlong UTF-8 and control bytes",
      "the relay never crashes and never forwards an ambiguous request: such framings are "
      "answered 400, such paths 404, nothing of them reaches the server");
  const bool lng = longForm();
  const auto span = lng ? std::chrono::milliseconds(180s) : std::chrono::milliseconds(20s);
  relaytest::site s;
  ASSERT_TRUE(s.listening);
  pid_t pid = s.relay.pid();
  std::atomic<int64_t> sent{0}, refused{0}, forwardedAnswers{0}, closed{0};
  std::atomic<int64_t> ambiguousSent{0}, ambiguousAnswered200{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1000 + t);
      auto until = clock_type::now() + span;
      int64_t n = 0;
      while (clock_type::now() < until) {
        int64_t id = int64_t(t) * 100000000 + n++;
        std::string bytes;
        bool amb = rng() % 3 == 0;
        if (amb) {
          auto all = ambiguous(id);
          bytes = all[rng() % all.size()];
        } else {
          std::string valid = relaytest::request("POST", "/api/ingest?rnd=" + std::to_string(id),
                                                 "X-Nydo-Key: k\r\n", "{\"a\":1}");
          bytes = mutate(valid, rng);
        }
        // Half the time a valid request follows on the same connection.
        if (rng() % 2)
          bytes += relaytest::request("POST", "/api/ingest?ok=" + std::to_string(id), "", "{}");
        client cl(s.port);
        if (!cl.ok()) continue;
        cl.resetOnClose();
        cl.send(bytes);
        // Often the client says it is done sending, so that a request cut
        // short is answered at once rather than at the header time limit.
        if (rng() % 4 != 0) cl.finishSending();
        sent++;
        ambiguousSent += amb;
        relaytest::response res = cl.read(false, 500ms);
        if (res.status == 0)
          closed++;
        else if (res.status >= 400 && res.status < 500)
          refused++;
        else
          forwardedAnswers++;
        if (amb && res.status == 200 && res.body.find("amb=") != std::string::npos)
          ambiguousAnswered200++;
      }
    });
  }
  for (auto& t : threads) t.join();
  bool alive = ::kill(pid, 0) == 0;
  client last(s.port);
  last.send(relaytest::request("POST", "/api/ingest", "", "{}"));
  relaytest::response after = last.read();

  int64_t bad = 0;
  std::string firstBad;
  auto seen = s.up.requests();
  for (auto& q : seen) {
    std::string why = suspicious(q);
    if (why.empty()) continue;
    if (!bad) firstBad = why;
    bad++;
  }
  r.add(std::to_string(sent.load()) + " hostile connections in " +
        fmt(std::chrono::duration<double>(span).count(), 0) + " s (" +
        std::to_string(ambiguousSent.load()) + " ambiguous): " + std::to_string(refused.load()) +
        " refused 4xx, " + std::to_string(closed.load()) + " closed, " +
        std::to_string(forwardedAnswers.load()) + " other answers");
  r.add(std::to_string(seen.size()) + " requests reached the server, " + std::to_string(bad) +
        " suspicious" + (bad ? " (first: " + firstBad + ")" : ""));
  r.add(std::string("relay ") + (alive ? "alive" : "DEAD") + ", next request answered " +
        std::to_string(after.status) + ", RSS " + mib(rssOf(pid)));
  EXPECT_TRUE(alive);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(bad, 0) << firstBad;
  EXPECT_EQ(ambiguousAnswered200.load(), 0);
  EXPECT_GT(sent.load(), 1000);
}

}  // namespace
}  // namespace faults
