// The actions never end or move the agent itself: its program, the service
// host beside it, the folder holding them, its own process, the one that
// started it, and the system's own processes. Refused in both modes, as any
// invalid request, with nothing run and nothing moved.
#include "agent/actions/self_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "action_fixture.h"
#include "agent/actions/containment.h"
#include "diriver-edivu/subprocess.h"
#include "protocol/test_servers.h"

namespace de::actions {
namespace {

using testing::params;
using testing::slurp;
using testing::spit;
namespace fs = std::filesystem;

class SelfGuard : public testing::actionTest {
 protected:
  fs::path install;  // the install folder: the agent, the service host, their files

  void SetUp() override {
    actionTest::SetUp();
    install = root / "Program Files" / "DiviDAZ";
    fs::create_directories(install / "lib");
    for (const char* name : {"diriver-edivu", "diriver-edivu-service", "lib/helper.so"}) {
      spit(install / name, std::string("program ") + name);
    }
    a.self.program = (install / "diriver-edivu").string();
    a.self.installDir = install.string();
    a.self.pid = 5001;
    a.self.parentPid = 5000;
  }

  void expectInstallIntact() {
    for (const char* name : {"diriver-edivu", "diriver-edivu-service", "lib/helper.so"}) {
      EXPECT_EQ(slurp(install / name), std::string("program ") + name) << name;
    }
    EXPECT_FALSE(fs::exists(state / "quarantine"));
  }
};

TEST_F(SelfGuard, QuarantineRefusesTheProgramsAndTheirFolder) {
  fs::create_directory_symlink(install, root / "alias");
  const std::string program = "caminho do programa do agente: ";
  const std::string folder = "caminho na pasta de instalação do agente: ";
  const std::string holds = "caminho contém a pasta de instalação do agente: ";
  const std::string holdsState = "caminho contém a pasta de estado do agente: ";
  const std::string relative = fs::relative(install / "diriver-edivu", fs::current_path()).string();
  struct {
    const char* name;
    std::string path;
    std::string refusal;
  } cases[] = {
      {"the agent's program", (install / "diriver-edivu").string(), program},
      {"the service host", (install / "diriver-edivu-service").string(), program},
      {"through dot-dot", (install / "lib" / ".." / "diriver-edivu").string(), program},
      {"doubled separators", install.string() + "//diriver-edivu-service", program},
      {"relative to the working folder", relative, program},
      {"through a link to the folder", (root / "alias" / "diriver-edivu").string(), program},
      {"another file of the install", (install / "lib" / "helper.so").string(), folder},
      {"a file not there yet", (install / "new.exe").string(), folder},
      {"a folder inside", (install / "lib").string(), folder},
      {"the install folder", install.string(), folder},
      {"the install folder with a trailing separator", install.string() + "/", folder},
      {"the install folder through a link", (root / "alias").string() + "/.", folder},
      // A move of a folder above carries everything inside along.
      {"the folder above the install", (root / "Program Files").string(), holds},
      {"the folder above, relative", fs::relative(root / "Program Files").string(), holds},
      {"a folder above both install and state", root.string(), holdsState},
      {"the root", "/", holdsState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool enforce : {false, true}) {
      a.enforce = enforce;
      params p(testing::textMembers({{"path", c.path}}));
      outcome o = quarantine(a, p.root());
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.text, c.refusal + c.path);
    }
    expectInstallIntact();
  }

  // Files of the same names elsewhere, and a folder whose name only begins
  // like the install folder's, are anyone's.
  fs::create_directories(root / "Program Files" / "DiviDAZ-old");
  const fs::path elsewhere[] = {root / "downloads" / "diriver-edivu",
                                root / "Program Files" / "diriver-edivu-service",
                                root / "Program Files" / "DiviDAZ-old" / "x.exe"};
  a.enforce = true;
  for (const fs::path& path : elsewhere) {
    SCOPED_TRACE(path);
    fs::create_directories(path.parent_path());
    spit(path, "MZ");
    params p(testing::textMembers({{"path", path.string()}}));
    outcome o = quarantine(a, p.root());
    EXPECT_TRUE(o.ok) << o.text;
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(SelfGuard, KillRefusesTheAgentItsStarterTheSystemAndPatterns) {
  const std::string bad = "nome de processo inválido: ";
  const std::string own = "nome do programa do agente: ";
  struct {
    std::string params;
    std::string refusal;  // empty: taskkill runs
  } cases[] = {
      {R"({"pid":5001})", "PID do próprio agente: 5001"},
      {R"({"pid":"5001","process":"notepad.exe"})", "PID do próprio agente: 5001"},
      {R"({"pid":5000})", "PID do processo que iniciou o agente: 5000"},
      {R"({"pid":4})", "PID do sistema: 4"},
      {R"({"pid":"+4"})", "PID do sistema: 4"},
      {R"({"pid":1})", "PID do sistema: 1"},
      {R"({"process":"*"})", bad + "*"},
      {R"({"process":"*.exe"})", bad + "*.exe"},
      {R"({"process":"note?ad.exe"})", bad + "note?ad.exe"},
      {R"({"process":"/FI"})", bad + "/FI"},
      {R"({"process":"/fi STATUS eq RUNNING"})", bad + "/fi STATUS eq RUNNING"},
      {R"({"process":"-h"})", bad + "-h"},
      {R"({"process":" /IM"})", bad + " /IM"},
      {R"({"process":"\t-x"})", bad + "\t-x"},
      {R"({"process":"diriver-edivu"})", own + "diriver-edivu"},
      {R"({"process":"DIRIVER-EDIVU"})", own + "DIRIVER-EDIVU"},
      {R"({"process":" diriver-edivu-service "})", own + " diriver-edivu-service "},
      // Still at work: other processes, by pid and by name.
      {R"({"pid":4321,"process":"*"})", ""},
      {R"({"pid":2})", ""},
      {R"({"process":"notepad.exe"})", ""},
      {R"({"process":"diriver-edivu-helper"})", ""},
      {R"({"process":"a/b-c.exe"})", ""},
  };
  for (bool enforce : {false, true}) {
    a.enforce = enforce;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.params);
      forgetRuns();
      params p(c.params);
      outcome o = killProcess(a, p.root());
      if (c.refusal.empty()) {
        EXPECT_TRUE(o.ok) << o.text;
        EXPECT_EQ(toolRan("taskkill"), enforce);
      } else {
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.text, c.refusal);
        EXPECT_FALSE(toolRan("taskkill"));
      }
    }
  }
}

TEST_F(SelfGuard, TheRunningAgentIsKnownFromThePlatform) {
  selfFacts self = runningSelf();
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(self.program, exe.string());
  EXPECT_EQ(self.installDir, exe.parent_path().string());
  EXPECT_EQ(self.pid, getpid());
  EXPECT_EQ(self.parentPid, getppid());

  // Simulated only: a failure here must not move the test program itself.
  a.self = self;
  params q(testing::textMembers({{"path", self.program}}));
  EXPECT_EQ(quarantine(a, q.root()).text, "caminho do programa do agente: " + self.program);
  params k("{\"pid\":" + std::to_string(getpid()) + "}");
  EXPECT_EQ(killProcess(a, k.root()).text, "PID do próprio agente: " + std::to_string(getpid()));
}

// The built agent, installed in a folder of its own and enforcing, against a
// server on 127.0.0.1 that asks it to move its programs and end its starter.
TEST_F(SelfGuard, TheEnforcingProgramRefusesCommandsAgainstItself) {
  const fs::path program = install / "diriver-edivu";
  fs::copy_file(DE_BINARY, program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all);
  const fs::path sample = root / "downloads" / "invoice.exe";
  fs::create_directories(sample.parent_path());
  spit(sample, "MZ");
  spit(state / "keys.json",
       R"({"aaaaaaaaaaaaaaaa":{"key_id":"k1","secret":"s","expires":4102444800,"agent_id":""}})");

  auto quarantineOf = [](const fs::path& p) {
    return R"({"action":"quarantine_file","params":)" +
           testing::textMembers({{"path", p.string()}}) + "}";
  };
  struct {
    std::string command;
    std::string result;  // the reported result (JSON text), or its start
  } cases[] = {
      {quarantineOf(program), "\"caminho do programa do agente: " + program.string() + "\""},
      {quarantineOf(install / "diriver-edivu-service"),
       "\"caminho do programa do agente: " + (install / "diriver-edivu-service").string() + "\""},
      {quarantineOf(install / "lib"),
       "\"caminho na pasta de instalação do agente: " + (install / "lib").string() + "\""},
      // The agent's parent is this test: under the service it is the host.
      {R"({"action":"kill_process","params":{"pid":)" + std::to_string(getpid()) + "}}",
       "\"PID do processo que iniciou o agente: " + std::to_string(getpid()) + "\""},
      {R"({"action":"kill_process","params":{"process":"*"}})", "\"nome de processo inválido: *\""},
      {R"({"action":"kill_process","params":{"process":"diriver-edivu"}})",
       "\"nome do programa do agente: diriver-edivu\""},
      {quarantineOf(sample), "\"arquivo em quarentena: " + (state / "quarantine").string()},
  };
  std::string list;
  for (size_t i = 0; i < std::size(cases); i++) {
    list +=
        (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i + 1) + "," + cases[i].command.substr(1);
  }
  testing::server srv([&](const testing::request& r) {
    if (r.target == "/api/agent/commands") {
      return testing::reply{200, "{\"commands\":[" + list + "]}"};
    }
    return testing::reply{200, ""};
  });
  const fs::path cfg = root / "agent.json";
  spit(cfg, R"({"server":")" + srv.url() + R"(","state":")" + state.string() + "\"}");
  test::ranProgram r = test::runProgram(
      program.string(), {"diriver-edivu", "-config", cfg.string(), "-enforce", "-once"},
      {"PATH=" + tools.string() + ":/usr/bin:/bin"}, root.string(), 60000);
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  std::vector<testing::request> reports;
  for (auto& q : srv.requests()) {
    if (q.target == "/api/agent/commands/report") reports.push_back(q);
  }
  ASSERT_EQ(reports.size(), 1u) << r.out;
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].command);
    const bool moved = i + 1 == std::size(cases);
    EXPECT_NE(reports[0].body.find("{\"id\":" + std::to_string(i + 1) + ",\"ok\":" +
                                   (moved ? "true" : "false") + ",\"result\":" + cases[i].result),
              std::string::npos)
        << reports[0].body;
  }
  EXPECT_FALSE(toolRan("taskkill"));
  EXPECT_FALSE(fs::exists(sample));
  EXPECT_TRUE(fs::exists(program));
  EXPECT_EQ(slurp(install / "diriver-edivu-service"), "program diriver-edivu-service");
  EXPECT_EQ(slurp(install / "lib" / "helper.so"), "program lib/helper.so");
}

}  // namespace
}  // namespace de::actions
