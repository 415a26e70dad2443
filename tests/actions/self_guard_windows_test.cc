// Self-protection of the actions on Windows, against the real file system
// and process table: the install folder and the programs in it are compared
// as NTFS compares names (letter case aside, either separator), the service
// host is found beside the agent as "diriver-edivu-service.exe", and taskkill
// names match with or without ".exe".
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/actions/containment.h"
#include "agent/actions/self_guard.h"
#include "agent/common/text.h"
#include "agent/json/value.h"
#include "agent/json/writer.h"
#include "agent/platform/own_process.h"
#include "agent/platform/platform.h"

namespace de::actions {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  }
  return s;
}

std::string slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

struct installedAgent {
  std::string root, install, state;
  actionSettings settings;
  installedAgent() {
    unsigned char r[4];
    platform::randomBytes(r, sizeof r);
    fs::path base = fs::temp_directory_path() / ("de-self-" + std::to_string(r[0] << 8 | r[1]));
    root = base.string();
    install = platform::pathJoin(root, "Program Files\\DiviDAZ");
    state = platform::pathJoin(root, "ProgramData\\DiviDAZ");
    EXPECT_TRUE(platform::makeDirs(install, 0755).ok());
    EXPECT_TRUE(platform::makeDirs(state, 0755).ok());
    for (const char* name : {"diriver-edivu.exe", "diriver-edivu-service.exe", "libssl.dll"}) {
      EXPECT_TRUE(platform::writeFileSync(platform::pathJoin(install, name), "MZ", 0644).ok());
    }
    settings.enforce = true;
    settings.stateDir = state;
    settings.self.program = platform::pathJoin(install, "diriver-edivu.exe");
    settings.self.installDir = install;
    settings.self.pid = 5001;
    settings.self.parentPid = 5000;
  }
  ~installedAgent() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

json::document paramsOf(const std::string& name, const std::string& value) {
  std::string body;
  json::objectWriter w(body);
  w.str(name, value);
  w.close();
  json::document doc;
  EXPECT_TRUE(doc.parse(body));
  return doc;
}

TEST(WindowsSelfGuard, QuarantineRefusesTheInstallInAnyLetterCase) {
  installedAgent a;
  const std::string program = "caminho do programa do agente: ";
  const std::string folder = "caminho na pasta de instalação do agente: ";
  const std::string holds = "caminho contém a pasta de instalação do agente: ";
  struct {
    std::string path;
    std::string refusal;
  } cases[] = {
      {a.install + "\\diriver-edivu.exe", program},
      {upper(a.install) + "\\DIRIVER-EDIVU.EXE", program},
      {slashes(a.install) + "/Diriver-Edivu-Service.exe", program},
      {a.install + "\\.\\lib\\..\\diriver-edivu-service.exe", program},
      {a.install + "\\libssl.dll", folder},
      {upper(a.install), folder},
      {a.install + "\\", folder},
      {upper(platform::pathJoin(a.root, "Program Files")), holds},
      {slashes(a.root) + "/program files/", holds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    json::document p = paramsOf("path", c.path);
    outcome o = quarantine(a.settings, p.root());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, c.refusal + c.path);
  }
  for (const char* name : {"diriver-edivu.exe", "diriver-edivu-service.exe", "libssl.dll"}) {
    EXPECT_TRUE(fs::exists(fs::path(a.install) / name)) << name;
  }
  EXPECT_FALSE(fs::exists(fs::path(a.state) / "quarantine"));

  // A folder whose name only begins like the install folder's is anyone's.
  const std::string beside = a.install + "-old\\diriver-edivu.exe";
  ASSERT_TRUE(platform::makeDirs(a.install + "-old", 0755).ok());
  ASSERT_TRUE(platform::writeFileSync(beside, "MZ", 0644).ok());
  json::document p = paramsOf("path", beside);
  outcome o = quarantine(a.settings, p.root());
  EXPECT_TRUE(o.ok) << o.text;
  EXPECT_FALSE(fs::exists(beside));
}

TEST(WindowsSelfGuard, KillRefusesTheServiceTheSystemAndTaskkillPatterns) {
  installedAgent a;
  a.settings.enforce = false;  // every refusal comes before taskkill would run
  struct {
    const char* member;
    std::string value;
    std::string text;
  } cases[] = {
      {"pid", "5001", "PID do próprio agente: 5001"},
      {"pid", "5000", "PID do processo que iniciou o agente: 5000"},
      {"pid", "4", "PID do sistema: 4"},
      {"process", "*", "nome de processo inválido: *"},
      {"process", "svc*.exe", "nome de processo inválido: svc*.exe"},
      {"process", "/FI", "nome de processo inválido: /FI"},
      {"process", "DIRIVER-EDIVU.EXE", "nome do programa do agente: DIRIVER-EDIVU.EXE"},
      {"process", "diriver-edivu", "nome do programa do agente: diriver-edivu"},
      {"process", "diriver-edivu-service.exe",
       "nome do programa do agente: diriver-edivu-service.exe"},
      {"process", "Diriver-Edivu-Service", "nome do programa do agente: Diriver-Edivu-Service"},
      {"pid", "1", "SIMULAÇÃO (sem --enforce): taskkill /PID 1 /F /T"},
      {"process", "notepad.exe", "SIMULAÇÃO (sem --enforce): taskkill /IM notepad.exe /F /T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    json::document p = paramsOf(c.member, c.value);
    outcome o = killProcess(a.settings, p.root());
    EXPECT_EQ(o.ok, c.text.starts_with("SIMULAÇÃO"));
    EXPECT_EQ(o.text, c.text);
  }
}

TEST(WindowsSelfGuard, TheRunningProgramIsKnown) {
  selfFacts self = runningSelf();
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_TRUE(platform::pathWithin(self.program, platform::resolvedPath(fs::path(path).string())))
      << self.program;
  EXPECT_TRUE(equalFold(platform::baseName(self.program), "test_actions.exe")) << self.program;
  EXPECT_TRUE(platform::pathWithin(self.program, self.installDir));
  EXPECT_EQ(self.pid, int64_t(GetCurrentProcessId()));
  // Under Wine the test runner is a Linux process: no Windows parent (0).
  EXPECT_EQ(self.parentPid, platform::parentPid());
  EXPECT_NE(self.parentPid, self.pid);

  actionSettings settings;
  settings.stateDir = platform::pathJoin(self.installDir, "no-state");
  settings.self = self;
  json::document q = paramsOf("path", upper(self.program));
  EXPECT_EQ(quarantine(settings, q.root()).text,
            "caminho do programa do agente: " + upper(self.program));
}

}  // namespace
}  // namespace de::actions
