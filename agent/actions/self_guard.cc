#include "agent/actions/self_guard.h"

#include "agent/common/text.h"
#include "agent/platform/own_process.h"
#include "agent/platform/platform.h"

namespace de::actions {

const char kServiceHostName[] = "diriver-edivu-service";

namespace {

// The folder part of a program's path, "" when it has none.
std::string folderOf(const std::string& path) {
  const size_t volume = platform::volumeLength(path);
  for (size_t k = path.size(); k > volume; k--) {
    // A program at the root keeps the root's separator: "/" and "C:\".
    if (platform::isSeparator(path[k - 1])) return path.substr(0, k - 1 == volume ? k : k - 1);
  }
  return "";
}

// taskkill matches image names without regard to letter case, with or
// without what the name ends in.
bool sameImage(std::string_view name, std::string_view program) {
  const std::string_view suffix = platform::kProgramSuffix;
  if (equalFold(name, program)) return true;
  return !suffix.empty() && program.size() > suffix.size() &&
         equalFold(program.substr(program.size() - suffix.size()), suffix) &&
         equalFold(name, program.substr(0, program.size() - suffix.size()));
}

// Both forms of the folder (as written and as its links lead) against both
// forms of the path (as written and as a rename would take it).
template <class Test>
bool anyForm(const std::string& folder, const std::string& path, Test test) {
  const std::string folders[] = {platform::absolutePath(folder), platform::resolvedPath(folder)};
  const std::string names[] = {platform::absolutePath(path), platform::entryPath(path)};
  for (const std::string& f : folders) {
    for (const std::string& name : names) {
      if (test(name, f)) return true;
    }
  }
  return false;
}

}  // namespace

selfFacts runningSelf() {
  selfFacts self;
  self.program = platform::ownProgramPath();
  self.installDir = folderOf(self.program);
  self.pid = platform::ownPid();
  self.parentPid = platform::parentPid();
  return self;
}

bool inFolder(const std::string& folder, const std::string& path) {
  return anyForm(folder, path, [](const std::string& name, const std::string& f) {
    return platform::pathWithin(name, f);
  });
}

bool holdsFolder(const std::string& path, const std::string& folder) {
  return anyForm(folder, path, [](const std::string& name, const std::string& f) {
    return platform::pathWithin(f, name);
  });
}

std::string protectedPath(const selfFacts& self, const std::string& path) {
  if (self.installDir.empty()) return "";
  const std::string programs[] = {
      self.program, platform::pathJoin(self.installDir,
                                       std::string(kServiceHostName) + platform::kProgramSuffix)};
  for (const std::string& program : programs) {
    if (inFolder(program, path)) return "caminho do programa do agente: " + path;
  }
  if (inFolder(self.installDir, path)) return "caminho na pasta de instalação do agente: " + path;
  if (holdsFolder(path, self.installDir)) {
    return "caminho contém a pasta de instalação do agente: " + path;
  }
  return "";
}

std::string protectedPid(const selfFacts& self, int64_t pid) {
  if (pid == self.pid) return fmt("PID do próprio agente: %d", {pid});
  if (pid == self.parentPid) return fmt("PID do processo que iniciou o agente: %d", {pid});
  if (platform::systemPid(pid)) return fmt("PID do sistema: %d", {pid});
  return "";
}

std::string protectedName(const selfFacts& self, std::string_view name) {
  // taskkill reads its arguments after its own trimming; a name that only
  // looks like a name once spaces are gone is judged as taskkill sees it.
  std::string_view bare = trimSpace(name);
  if (bare.find_first_of("*?") != std::string_view::npos ||
      (!bare.empty() && (bare.front() == '/' || bare.front() == '-'))) {
    return "nome de processo inválido: " + std::string(name);
  }
  const std::string own[] = {platform::baseName(self.program),
                             std::string(kServiceHostName) + platform::kProgramSuffix};
  for (const std::string& program : own) {
    if (!program.empty() && sameImage(bare, program)) {
      return "nome do programa do agente: " + std::string(name);
    }
  }
  return "";
}

}  // namespace de::actions
