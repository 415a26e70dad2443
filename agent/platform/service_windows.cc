// The service manager's side of the service host. The dispatcher calls back
// into plain functions, so the one service this process runs keeps its state
// in this file.

#include <windows.h>

#include <mutex>

#include "agent/platform/service.h"
#include "agent/platform/wide_windows.h"

namespace de::platform {
namespace {

// Windows waits this long for the next report of a pending stop before it
// takes the service for hung; the host ends the agent's job at once, so this
// is a margin, not a wait.
constexpr DWORD kStopHintMs = 15000;

struct serviceState {
  std::wstring name;
  std::function<int()> work;
  std::function<void()> stop;
  SERVICE_STATUS_HANDLE status = nullptr;
  std::mutex mu;  // the handler thread and the service's thread both report
  DWORD checkPoint = 0;
  bool stopping = false;
};
serviceState* running = nullptr;

void report(DWORD state, DWORD exitCode = 0) {
  std::lock_guard lock(running->mu);
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  if (exitCode != 0) {
    s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    s.dwServiceSpecificExitCode = exitCode;
  }
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    s.dwCheckPoint = ++running->checkPoint;
    s.dwWaitHint = kStopHintMs;
  }
  SetServiceStatus(running->status, &s);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      {
        std::lock_guard lock(running->mu);
        if (running->stopping) return NO_ERROR;
        running->stopping = true;
      }
      report(SERVICE_STOP_PENDING);
      running->stop();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  running->status = RegisterServiceCtrlHandlerExW(running->name.c_str(), control, nullptr);
  if (!running->status) return;
  report(SERVICE_START_PENDING);
  report(SERVICE_RUNNING);
  int code = running->work();
  report(SERVICE_STOPPED, static_cast<DWORD>(code));
}

}  // namespace

error runService(const std::string& name, std::function<int()> work, std::function<void()> stop) {
  serviceState state;
  state.name = widen(name);
  state.work = std::move(work);
  state.stop = std::move(stop);
  running = &state;
  SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD e = GetLastError();
    running = nullptr;
    return error::of("service dispatcher: " + systemText(e));
  }
  running = nullptr;
  return {};
}

}  // namespace de::platform
