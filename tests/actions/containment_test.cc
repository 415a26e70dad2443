// The containment actions in both modes, with fake taskkill and netsh on
// PATH and a real state folder.

#include "agent/actions/containment.h"
#include "agent/actions/params.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "action_fixture.h"

namespace de::actions {
namespace {

using testing::params;
using testing::slurp;
using testing::spit;
namespace fs = std::filesystem;
using args = std::vector<std::string>;

std::string joined(const std::string& program, const args& list) {
  std::string s = program;
  for (const std::string& a : list) s += " " + a;
  return s;
}

int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Containment : public testing::actionTest {};

TEST_F(Containment, KillProcessChoosesPidThenNameInBothModes) {
  struct {
    std::string params;
    args expected;  // empty: refused
  } cases[] = {
      {R"({"pid":4321,"process":"notepad.exe"})", {"/PID", "4321", "/F", "/T"}},
      {R"({"pid":"4321"})", {"/PID", "4321", "/F", "/T"}},
      {R"({"pid":"+007"})", {"/PID", "7", "/F", "/T"}},
      {R"({"pid":12.9})", {"/PID", "12", "/F", "/T"}},
      {R"({"pid":0,"process":"notepad.exe"})", {"/IM", "notepad.exe", "/F", "/T"}},
      {R"({"pid":-5,"process":"notepad.exe"})", {"/IM", "notepad.exe", "/F", "/T"}},
      {R"({"pid":"abc","process":"notepad.exe"})", {"/IM", "notepad.exe", "/F", "/T"}},
      {R"({"pid":1e19,"process":"notepad.exe"})", {"/IM", "notepad.exe", "/F", "/T"}},
      {R"({"process":" Note Pad.exe "})", {"/IM", " Note Pad.exe ", "/F", "/T"}},
      // Server text is one argument of the tool, never shell text.
      {R"({"process":"x.exe; touch pwned $(id) `id` | y"})",
       {"/IM", "x.exe; touch pwned $(id) `id` | y", "/F", "/T"}},
      {R"({"pid":0})", {}},
      {R"({"process":""})", {}},
      {R"({"process":7})", {}},
      {R"({"PID":4321,"Process":"x"})", {}},
      {R"({})", {}},
      {R"([4321])", {}},
  };
  toolOutput("taskkill", "ÊXITO: o processo foi finalizado.\r\n");
  for (bool enforce : {false, true}) {
    a.enforce = enforce;
    for (const auto& c : cases) {
      forgetRuns();
      params p(c.params);
      outcome o = killProcess(a, p.root());
      if (c.expected.empty()) {
        EXPECT_FALSE(o.ok) << c.params;
        EXPECT_EQ(o.text, "sem PID nem nome de processo") << c.params;
        EXPECT_FALSE(toolRan("taskkill")) << c.params;
      } else if (!enforce) {
        EXPECT_TRUE(o.ok) << c.params;
        EXPECT_EQ(o.text, "SIMULAÇÃO (sem --enforce): " + joined("taskkill", c.expected))
            << c.params;
        EXPECT_FALSE(toolRan("taskkill")) << c.params;
      } else {
        EXPECT_TRUE(o.ok) << c.params;
        EXPECT_EQ(o.text, "ok ÊXITO: o processo foi finalizado.") << c.params;
        EXPECT_EQ(toolArgs("taskkill"), c.expected) << c.params;
      }
    }
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(Containment, IsolateSwitchesTheDefaultPolicyInBothModes) {
  const args on = {"advfirewall", "set", "allprofiles", "firewallpolicy",
                   "blockinbound,blockoutbound"};
  const args off = {"advfirewall", "set", "allprofiles", "firewallpolicy",
                    "blockinbound,allowoutbound"};
  outcome o = isolate(a, true);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text,
            "SIMULAÇÃO (sem --enforce): netsh advfirewall set allprofiles firewallpolicy "
            "blockinbound,blockoutbound");
  o = isolate(a, false);
  EXPECT_EQ(o.text, "SIMULAÇÃO (sem --enforce): " + joined("netsh", off));
  EXPECT_FALSE(toolRan("netsh"));

  a.enforce = true;
  toolOutput("netsh", "Ok.\r\n\r\n");
  o = isolate(a, true);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "ok Ok.");
  EXPECT_EQ(toolArgs("netsh"), on);
  o = isolate(a, false);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(toolArgs("netsh"), off);
}

TEST_F(Containment, RunTurnsExitAndOutputIntoTheOutcome) {
  a.enforce = true;
  // No output at all: "ok " with its space.
  outcome o = runTool(a, "netsh", {"x"});
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "ok ");

  // 159 bytes and a two-byte character across the 160-byte cut.
  toolOutput("netsh", "\n " + std::string(159, 'x') + "é and more\n");
  o = runTool(a, "netsh", {"x"});
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "ok " + std::string(159, 'x') + "\xc3");

  // Failure: stdout and stderr in one stream, cut at 240 bytes.
  toolOutput("netsh", std::string(200, 'o'));
  toolStderr("netsh", std::string(39, 'e') + "é!\n");
  toolExit("netsh", 5);
  o = runTool(a, "netsh", {"x"});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text,
            "falhou: exit status 5 — " + std::string(200, 'o') + std::string(39, 'e') + "\xc3");

  setPath(state.string());  // no tools at all
  o = runTool(a, "taskkill", {"/PID", "1", "/F", "/T"});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "falhou: exec: \"taskkill\": executable file not found in $PATH — ");
}

TEST_F(Containment, BlockHashValidatesLengthThenAppendsOneLine) {
  const std::string hex64(64, 'a');
  const std::string odd64 = "ZZ" + std::string(60, 'q') + "!?";
  const std::string utf64 = std::string(62, 'c') + "é";  // 64 bytes, 63 characters
  const std::string spaced64 = " " + std::string(62, 'd') + " ";
  struct {
    std::string params;
    bool valid;
  } cases[] = {
      {R"({"sha256":")" + hex64 + "\"}", true},
      {R"({"sha256":")" + odd64 + "\"}", true},
      {R"({"sha256":")" + utf64 + "\"}", true},
      {R"({"sha256":")" + spaced64 + "\"}", true},
      {R"({"sha256":")" + std::string(63, 'a') + "\"}", false},
      {R"({"sha256":")" + std::string(65, 'a') + "\"}", false},
      {R"({"sha256":")" + std::string(63, 'a') + "\"," + R"("SHA256":")" + hex64 + "\"}", false},
      // A line break would make two lines of one entry.
      {R"({"sha256":")" + std::string(62, 'a') + "\\na\"}", false},
      {R"({"sha256":")" + std::string(62, 'a') + "\\r\\n\"}", false},
      {R"({"sha256":""})", false},
      {R"({"sha256":12345})", false},
      {R"({})", false},
      {"[\"" + hex64 + "\"]", false},
  };
  const fs::path list = state / "blocklist-sha256.txt";
  std::string expected;
  for (bool enforce : {false, true}) {
    a.enforce = enforce;
    for (const auto& c : cases) {
      params p(c.params);
      outcome o = blockHash(a, p.root());
      if (!c.valid) {
        EXPECT_FALSE(o.ok) << c.params;
        EXPECT_EQ(o.text, "hash inválido") << c.params;
        continue;
      }
      EXPECT_TRUE(o.ok) << c.params;
      if (enforce) {
        EXPECT_EQ(o.text, "hash na blocklist local (" + list.string() + ")");
        expected += std::string(textParam(p.root(), "sha256")) + "\n";
      } else {
        EXPECT_EQ(o.text, "SIMULAÇÃO: registraria o hash em " + list.string());
        EXPECT_FALSE(fs::exists(list));
      }
    }
  }
  // Blocking the same hash again adds an equal line.
  params again("{\"sha256\":\"" + hex64 + "\"}");
  EXPECT_TRUE(blockHash(a, again.root()).ok);
  expected += hex64 + "\n";
  EXPECT_EQ(slurp(list), expected);
  EXPECT_EQ(modeOf(list), 0600u);
}

TEST_F(Containment, BlockHashReportsAnUnwritableList) {
  a.enforce = true;
  a.stateDir = (root / "missing" / ".").string() + "/";
  params p("{\"sha256\":\"" + std::string(64, 'f') + "\"}");
  outcome o = blockHash(a, p.root());
  const std::string list = (root / "missing" / "blocklist-sha256.txt").string();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text,
            "não consegui gravar a blocklist: open " + list + ": no such file or directory");
  EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST_F(Containment, QuarantineRefusesAnEmptyPathInBothModes) {
  for (bool enforce : {false, true}) {
    a.enforce = enforce;
    for (const char* c :
         {R"({"path":""})", R"({"path":7})", R"({"Path":"/etc/x"})", "{}", "null"}) {
      params p(c);
      outcome o = quarantine(a, p.root());
      EXPECT_FALSE(o.ok) << c;
      EXPECT_EQ(o.text, "sem caminho de arquivo") << c;
    }
  }
  EXPECT_FALSE(fs::exists(state / "quarantine"));
}

TEST_F(Containment, QuarantineSimulatesThenMovesTheFileAndLocksIt) {
  fs::create_directories(root / "downloads");
  const fs::path source = root / "downloads" / "invoice.exe";
  spit(source, "MZ payload");
  params p(testing::textMembers({{"path", source.string()}}));
  const std::string folder = (state / "quarantine").string();

  int64_t before = nowSeconds();
  outcome o = quarantine(a, p.root());
  int64_t after = nowSeconds();
  EXPECT_TRUE(o.ok);
  bool named = false;
  for (int64_t t = before; t <= after; ++t) {
    named |= o.text == "SIMULAÇÃO: moveria " + source.string() + " para " + folder + "/" +
                           std::to_string(t) + "-invoice.exe";
  }
  EXPECT_TRUE(named) << o.text;
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(source));

  a.enforce = true;
  before = nowSeconds();
  o = quarantine(a, p.root());
  after = nowSeconds();
  ASSERT_TRUE(o.ok) << o.text;
  fs::path dest;
  for (int64_t t = before; t <= after; ++t) {
    fs::path d = fs::path(folder) / (std::to_string(t) + "-invoice.exe");
    if (fs::exists(d)) dest = d;
  }
  ASSERT_FALSE(dest.empty());
  EXPECT_EQ(o.text, "arquivo em quarentena: " + dest.string());
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(modeOf(dest), 0u);
  EXPECT_EQ(modeOf(folder), 0700u);
  fs::permissions(dest, fs::perms::owner_read);
  EXPECT_EQ(slurp(dest), "MZ payload");
}

TEST_F(Containment, QuarantineFailuresAreThePlatformTextAlone) {
  a.enforce = true;
  const std::string missing = (root / "nowhere" / "ghost.dll").string();
  params p(testing::textMembers({{"path", missing}}));
  outcome o = quarantine(a, p.root());
  EXPECT_FALSE(o.ok);
  // The folder comes first, then the rename names both paths.
  EXPECT_TRUE(fs::is_directory(state / "quarantine"));
  const std::string prefix = "rename " + missing + " " + (state / "quarantine").string() + "/";
  EXPECT_EQ(o.text.rfind(prefix, 0), 0u) << o.text;
  EXPECT_NE(o.text.find("-ghost.dll: no such file or directory"), std::string::npos) << o.text;

  // A state "folder" that is a file: the folder cannot be made.
  fs::path blocker = root / "blocker";
  spit(blocker, "");
  a.stateDir = blocker.string();
  fs::path source = root / "victim.txt";
  spit(source, "x");
  params q(testing::textMembers({{"path", source.string()}}));
  o = quarantine(a, q.root());
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "mkdir " + blocker.string() + ": not a directory");
  EXPECT_TRUE(fs::exists(source));
}

TEST_F(Containment, QuarantineNeverReplacesAnEarlierSample) {
  a.enforce = true;
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::path first = root / ("a" + std::to_string(attempt)) / "same.exe";
    fs::path second = root / ("b" + std::to_string(attempt)) / "same.exe";
    fs::create_directories(first.parent_path());
    fs::create_directories(second.parent_path());
    spit(first, "first sample");
    spit(second, "second sample");
    params p1(testing::textMembers({{"path", first.string()}}));
    params p2(testing::textMembers({{"path", second.string()}}));
    int64_t before = nowSeconds();
    outcome o1 = quarantine(a, p1.root());
    outcome o2 = quarantine(a, p2.root());
    if (nowSeconds() != before) continue;  // crossed a second: names differ
    const fs::path dest = state / "quarantine" / (std::to_string(before) + "-same.exe");
    EXPECT_TRUE(o1.ok) << o1.text;
    EXPECT_FALSE(o2.ok);
    EXPECT_EQ(o2.text, "rename " + second.string() + " " + dest.string() + ": file exists");
    EXPECT_TRUE(fs::exists(second));
    fs::permissions(dest, fs::perms::owner_read);
    EXPECT_EQ(slurp(dest), "first sample");
    return;
  }
  FAIL() << "every attempt crossed a second boundary";
}

// Hostile targets: each is refused, or acts on exactly what was named and
// nothing else, and a plain quarantine works as before afterwards.
TEST_F(Containment, HostileTargetsActOnNothingButWhatWasNamed) {
  const fs::path downloads = root / "downloads";
  fs::create_directories(downloads);
  fs::create_directories(state / "quarantine");
  const std::string own[] = {"keys.json", "state.json", "machine-id", "quarantine/1-old.exe"};
  for (const std::string& name : own) spit(state / name, "agent's own " + name);
  auto ownFilesIntact = [&] {
    for (const std::string& name : own) {
      EXPECT_EQ(slurp(state / name), "agent's own " + name) << name;
      EXPECT_EQ(modeOf(state / name) & 0600, 0600u) << name;
    }
    std::vector<std::string> inQuarantine;
    for (auto& e : fs::directory_iterator(state / "quarantine"))
      inQuarantine.push_back(e.path().filename());
    EXPECT_EQ(inQuarantine, std::vector<std::string>{"1-old.exe"});
  };

  // A NUL ends a name for the system: what comes before it is another file,
  // another process. Refused in both modes, nothing run or moved.
  spit(downloads / "qa", "not named");
  const std::string nulPath = (downloads / "qa").string() + std::string("\0.pdf", 5);
  const std::string hash = std::string(40, 'a') + std::string("\0", 1) + std::string(23, 'b');
  for (bool enforce : {false, true}) {
    SCOPED_TRACE(enforce ? "enforced" : "simulated");
    a.enforce = enforce;
    json::document doc;
    std::string body;
    {
      json::objectWriter w(body);
      w.str("path", nulPath);
      w.str("process", std::string("notepad.exe\0calc.exe", 20));
      w.str("sha256", hash);
      w.close();
    }
    ASSERT_TRUE(doc.parse(body));
    outcome q = quarantine(a, doc.root());
    EXPECT_FALSE(q.ok);
    const std::string shown = (downloads / "qa").string() + "\\0.pdf";
    EXPECT_EQ(q.text.rfind("rename " + shown + " " + (state / "quarantine").string() + "/", 0), 0u)
        << q.text;
    EXPECT_NE(q.text.find("-qa\\0.pdf: invalid argument"), std::string::npos) << q.text;
    EXPECT_EQ(slurp(downloads / "qa"), "not named");

    outcome k = killProcess(a, doc.root());
    EXPECT_FALSE(k.ok);
    EXPECT_EQ(k.text, "falhou: fork/exec taskkill: invalid argument — ");
    EXPECT_FALSE(toolRan("taskkill"));

    outcome h = blockHash(a, doc.root());
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.text, "hash inválido");
    EXPECT_FALSE(fs::exists(state / "blocklist-sha256.txt"));
  }
  ownFilesIntact();

  // The agent's own folder, however it is named: refused in both modes.
  fs::create_directory_symlink(state, root / "alias");
  fs::create_directory_symlink(state, root / "state-link");
  const std::string relative = fs::relative(state / "keys.json", fs::current_path()).string();
  struct {
    const char* name;
    std::string path;
    std::string stateDir;  // "" for the real folder
  } ownPaths[] = {
      {"machine-id", (state / "machine-id").string(), ""},
      {"keys.json", (state / "keys.json").string(), ""},
      {"state.json", (state / "state.json").string(), ""},
      {"an earlier sample", (state / "quarantine" / "1-old.exe").string(), ""},
      {"the quarantine folder", (state / "quarantine").string(), ""},
      {"the state folder", state.string(), ""},
      {"the state folder with a trailing separator", state.string() + "/", ""},
      {"the state folder through dot", state.string() + "/.", ""},
      {"doubled separators", state.string() + "//keys.json", ""},
      {"through dot-dot", (downloads / ".." / "state" / "keys.json").string(), ""},
      {"relative to the working folder", relative, ""},
      {"through a link to the folder", (root / "alias" / "keys.json").string(), ""},
      {"the state folder reached through a link", (root / "alias").string() + "/", ""},
      {"real path with the folder set through a link", (state / "keys.json").string(),
       (root / "state-link").string()},
      {"link path with the folder set through a link",
       (root / "state-link" / "machine-id").string(), (root / "state-link").string()},
  };
  for (const auto& c : ownPaths) {
    SCOPED_TRACE(c.name);
    a.stateDir = c.stateDir.empty() ? state.string() : c.stateDir;
    for (bool enforce : {false, true}) {
      a.enforce = enforce;
      params p(testing::textMembers({{"path", c.path}}));
      outcome o = quarantine(a, p.root());
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.text, "caminho na pasta de estado do agente: " + c.path);
    }
    ownFilesIntact();
  }
  a.stateDir = state.string();
  a.enforce = true;

  // A link is moved as a link: what it points to keeps its place and its
  // mode, also when that is one of the agent's own files.
  const fs::path report = root / "report.txt";
  spit(report, "someone's work");
  fs::permissions(report, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(report, downloads / "report.lnk");
  fs::create_symlink(state / "keys.json", downloads / "keys.lnk");
  for (const char* name : {"report.lnk", "keys.lnk"}) {
    SCOPED_TRACE(name);
    params p(testing::textMembers({{"path", (downloads / name).string()}}));
    outcome o = quarantine(a, p.root());
    ASSERT_TRUE(o.ok) << o.text;
    const fs::path dest = o.text.substr(std::string("arquivo em quarentena: ").size());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dest)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(downloads / name)));
  }
  EXPECT_EQ(modeOf(report), 0640u);
  EXPECT_EQ(slurp(report), "someone's work");
  EXPECT_EQ(slurp(state / "keys.json"), "agent's own keys.json");
  EXPECT_EQ(modeOf(state / "keys.json") & 0600, 0600u);

  // Still at work: a plain file is moved and locked.
  spit(downloads / "invoice.exe", "MZ");
  params p(testing::textMembers({{"path", (downloads / "invoice.exe").string()}}));
  outcome o = quarantine(a, p.root());
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(modeOf(o.text.substr(std::string("arquivo em quarentena: ").size())), 0u);
  EXPECT_FALSE(fs::exists(downloads / "invoice.exe"));
}

}  // namespace
}  // namespace de::actions
