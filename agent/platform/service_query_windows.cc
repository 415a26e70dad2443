#include <windows.h>

#include "agent/platform/service_query.h"
#include "agent/platform/wide_windows.h"

namespace de::platform {
namespace {

struct scHandle {
  SC_HANDLE h = nullptr;
  ~scHandle() {
    if (h) CloseServiceHandle(h);
  }
};

serviceRun runFrom(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING:
      return serviceRun::startPending;
    case SERVICE_STOP_PENDING:
      return serviceRun::stopPending;
    case SERVICE_RUNNING:
      return serviceRun::running;
    case SERVICE_CONTINUE_PENDING:
      return serviceRun::continuePending;
    case SERVICE_PAUSE_PENDING:
      return serviceRun::pausePending;
    case SERVICE_PAUSED:
      return serviceRun::paused;
    default:
      return serviceRun::stopped;
  }
}

// FILETIME counts 100 ns steps from 1601; Unix seconds start 11644473600 s later.
int64_t processStart(DWORD pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return 0;
  FILETIME created, exited, kernel, user;
  int64_t since = 0;
  if (GetProcessTimes(p, &created, &exited, &kernel, &user)) {
    ULARGE_INTEGER t;
    t.LowPart = created.dwLowDateTime;
    t.HighPart = created.dwHighDateTime;
    since = int64_t(t.QuadPart / 10000000ULL) - 11644473600LL;
    if (since < 0) since = 0;
  }
  CloseHandle(p);
  return since;
}

}  // namespace

error queryService(const std::string& name, serviceFacts& out) {
  out = serviceFacts{};
  scHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return error::of("gerenciador de serviços: " + systemText(GetLastError()));
  scHandle service{OpenServiceW(manager.h, widen(name).c_str(), SERVICE_QUERY_STATUS)};
  if (!service.h) {
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return {};
    return error::of("serviço " + name + ": " + systemText(code));
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof status, &needed)) {
    return error::of("serviço " + name + ": " + systemText(GetLastError()));
  }
  out.state = runFrom(status.dwCurrentState);
  out.pid = status.dwProcessId;
  if (out.pid != 0) out.since = processStart(out.pid);
  return {};
}

}  // namespace de::platform
