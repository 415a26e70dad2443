#include <windows.h>

#include <tlhelp32.h>

#include "agent/platform/own_process.h"
#include "agent/platform/platform.h"
#include "agent/platform/wide_windows.h"

namespace de::platform {

const char kProgramSuffix[] = ".exe";

std::string ownProgramPath() {
  std::wstring path = modulePath();
  if (path.empty()) return "";
  // The loader's name may still hold a link or a short 8.3 element; the
  // file system's own name is what the quarantine compares with.
  return resolvedPath(narrow(path));
}

int64_t ownPid() {
  return GetCurrentProcessId();
}

int64_t parentPid() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId();
  int64_t parent = 0;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

bool systemPid(int64_t pid) {
  return pid == 0 || pid == 4;
}

}  // namespace de::platform
