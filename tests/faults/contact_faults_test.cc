// contact.json as the built agent leaves it against the reference server:
// healthy, down, refusing; rewritten when the outcome flips and otherwise
// at most once a minute; never holding the token or the key's secret.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "agent/json/value.h"
#include "faults/agent_rig.h"

namespace faults {
namespace {

struct contactView {
  bool whole = false;
  std::string text;
  std::string error;
  double failed = -1, ok = -1, interval = -1, pid = -1, started = -1, written = -1;
  std::string srcError;
  double srcFailed = -1, srcOk = -1;
  size_t sources = 0;
};

contactView readContact(const std::string& path) {
  contactView v;
  v.text = de::testing::readText(path);
  de::json::document doc;
  if (!doc.parse(v.text) || !doc.root().isObject()) return v;
  de::json::value r = doc.root();
  v.whole = true;
  v.error = r.find("error").asString();
  v.failed = r.find("failed").asNumber();
  v.ok = r.find("ok").asNumber();
  v.interval = r.find("interval").asNumber();
  v.pid = r.find("pid").asNumber();
  v.started = r.find("started").asNumber();
  v.written = r.find("written").asNumber();
  de::json::value s = r.find("sources");
  v.sources = s.size();
  if (v.sources == 1) {
    de::json::value one = s.at(0);
    v.srcError = one.find("error").asString();
    v.srcFailed = one.find("failed").asNumber();
    v.srcOk = one.find("ok").asNumber();
  }
  return v;
}

// Neither the installation token nor any key secret of keys.json.
void expectNoSecret(const std::string& text, const std::string& token, const std::string& keys) {
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  de::json::document doc;
  if (!doc.parse(keys) || !doc.root().isObject()) return;
  for (size_t i = 0; i < doc.root().size(); i++) {
    std::string secret(doc.root().at(i).find("secret").asString());
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

struct onceCase {
  const char* name;
  frontMode mode;
  bool reached;             // some exchange answered 2xx
  std::string error;        // the overall error starts with this
  std::string sourceError;  // the source's error starts with this
};

TEST(AgentContact, OneCycleRecordsHowTheServerAnswered) {
  const onceCase cases[] = {
      {"healthy", frontMode::healthy, true, "", ""},
      {"server down", frontMode::refuse, false,
       "Post \"http://127.0.0.1:", "máquina ainda não registrada"},
      {"answering 500", frontMode::fail500, true, R"(HTTP 500: {"error":"falha interna"})",
       "servidor recusou (500)"},
      {"refusing the key", frontMode::reject401, true,
       R"(HTTP 401: {"error":"chave desconhecida"})", "chave recusada"},
  };
  for (const onceCase& c : cases) {
    SCOPED_TRACE(c.name);
    agentRig rig(0, 0.5);
    de::testing::writeText(rig.alerts, sensor::lineFor(0) + "\n");
    // Refused: nothing listens on the port the agent is given.
    rig.fr.set(c.mode);
    std::string cmd = std::string(DE_BINARY) + " --config '" + (rig.dir / "agent.json") +
                      "' --once >'" + (rig.dir / "agent.log") + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << de::testing::readText(rig.dir / "agent.log");

    contactView v = readContact(rig.stateDir + "/contact.json");
    ASSERT_TRUE(v.whole) << v.text;
    EXPECT_EQ(v.interval, 0.5);
    EXPECT_GT(v.pid, 0);
    EXPECT_GT(v.started, 1.7e9);
    EXPECT_GE(v.written, v.started);
    ASSERT_EQ(v.sources, 1u) << v.text;
    EXPECT_EQ(v.ok > 0, c.reached) << v.text;
    if (c.error.empty()) {
      EXPECT_EQ(v.failed, 0) << v.text;
      EXPECT_EQ(v.error, "");
      EXPECT_GT(v.srcOk, 0) << v.text;
      EXPECT_EQ(v.srcFailed, 0) << v.text;
      EXPECT_EQ(v.srcError, "");
    } else {
      EXPECT_GT(v.failed, 0) << v.text;
      EXPECT_EQ(v.error.rfind(c.error, 0), 0u) << v.error;
      EXPECT_GT(v.srcFailed, 0) << v.text;
      EXPECT_EQ(v.srcError.rfind(c.sourceError, 0), 0u) << v.srcError;
    }
    if (c.mode == frontMode::refuse) {
      EXPECT_NE(v.error.find("refused"), std::string::npos) << v.error;
    }
    expectNoSecret(v.text, rig.token, de::testing::readText(rig.keysFile));
  }
}

// Counts the rewrites of a file: each one renames a fresh file over it.
struct rewriteCounter {
  std::mutex mu;
  int rewrites = 0;
  ino_t ino = 0;
  int64_t mtimeNs = -1;
  std::unique_ptr<ticker> watch;

  explicit rewriteCounter(const std::string& path) {
    watch = std::make_unique<ticker>(std::chrono::milliseconds(10), [this, path] {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return;
      int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      std::lock_guard lk(mu);
      if (st.st_ino != ino || ns != mtimeNs) rewrites++;
      ino = st.st_ino;
      mtimeNs = ns;
    });
  }
  int count() {
    std::lock_guard lk(mu);
    return rewrites;
  }
};

TEST(AgentContact, RewrittenOnAFlipAndOtherwiseOnceAMinute) {
  agentRig rig(20, 0.2);
  const std::string path = rig.stateDir + "/contact.json";
  rewriteCounter counter(path);
  rig.startAgent();
  ASSERT_TRUE(waitFor(20s, [&] { return readContact(path).srcOk > 0; })) << rig.agent->log();

  // Healthy: some fifteen cycles, one write (the first cycle's).
  int uploads = rig.fr.uploads();
  std::this_thread::sleep_for(3s);
  EXPECT_GE(rig.fr.uploads() - uploads, 5) << rig.agent->log();
  EXPECT_EQ(counter.count(), 1);
  EXPECT_EQ(readContact(path).pid, double(rig.agent->pid()));

  // Down: the failure is written, then nothing more while it lasts. The switch
  // may land between a cycle's upload and its poll (the poll then fails on its
  // kept connection, reset, and the source a cycle later), so the wait is for
  // a whole cycle refused.
  rig.fr.set(frontMode::refuse);
  ASSERT_TRUE(waitFor(10s, [&] {
    contactView v = readContact(path);
    return v.failed > 0 && v.srcFailed > 0 && v.error.find("refused") != std::string::npos &&
           v.srcError.find("refused") != std::string::npos;
  })) << readContact(path).text;
  // The counter looks every 10 ms: give it time to see the write just read.
  std::this_thread::sleep_for(300ms);
  contactView down = readContact(path);
  EXPECT_NE(down.error.find("refused"), std::string::npos) << down.error;
  EXPECT_GT(down.srcFailed, 0);
  EXPECT_NE(down.srcError.find("refused"), std::string::npos) << down.srcError;
  int afterFlip = counter.count();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(counter.count(), afterFlip);

  // Back: written again without waiting for the minute.
  rig.fr.set(frontMode::healthy);
  ASSERT_TRUE(waitFor(10s, [&] {
    contactView v = readContact(path);
    return v.ok > down.ok && v.srcOk > down.srcOk && v.written >= down.written;
  })) << readContact(path).text;
  EXPECT_GT(counter.count(), afterFlip);
  expectNoSecret(de::testing::readText(path), rig.token, de::testing::readText(rig.keysFile));
}

}  // namespace
}  // namespace faults
