// The service host's child on Windows: CreateProcessW with both output
// streams on one inheritable pipe end, the process created suspended and put
// into a kill-on-close job before it runs, so that nothing it starts escapes
// the job and nothing outlives the host.

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "agent/platform/cmdline_quote.h"
#include "agent/platform/supervised.h"
#include "agent/platform/wide_windows.h"

namespace de::platform {

error startSupervised(const std::string& program, const std::vector<std::string>& args,
                      supervisedChild& child) {
  child = supervisedChild{};
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    return error::of("pipe: " + systemText(GetLastError()));
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);

  // Only these handles reach the child, whatever else is inheritable.
  HANDLE passed[2] = {writeEnd, nul};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed,
                            nul == INVALID_HANDLE_VALUE ? sizeof(HANDLE) : sizeof passed, nullptr,
                            nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul == INVALID_HANDLE_VALUE ? nullptr : nul;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = writeEnd;
  si.lpAttributeList = attrs;

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring app = widen(program);
  std::wstring line = widen(joinCommandLine(program, args));
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                                CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                                    CREATE_UNICODE_ENVIRONMENT,
                                nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD startErr = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(readEnd);
    if (job) CloseHandle(job);
    return error::of("start " + program + ": " + systemText(startErr));
  }
  if (!job || !AssignProcessToJobObject(job, pi.hProcess)) {
    DWORD e = job ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(readEnd);
    if (job) CloseHandle(job);
    return error::of("job object for " + program + ": " + systemText(e));
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  child.job = job;
  child.process = pi.hProcess;
  child.output = readEnd;
  child.pid = pi.dwProcessId;
  return {};
}

size_t readSupervised(supervisedChild& child, char* buf, size_t size) {
  DWORD got = 0;
  if (!ReadFile(static_cast<HANDLE>(child.output), buf, static_cast<DWORD>(size), &got, nullptr)) {
    return 0;  // ERROR_BROKEN_PIPE: every writer has ended
  }
  return got;
}

uint32_t waitSupervised(supervisedChild& child) {
  WaitForSingleObject(static_cast<HANDLE>(child.process), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(static_cast<HANDLE>(child.process), &code);
  return code;
}

void endSupervised(supervisedChild& child) {
  if (child.job) TerminateJobObject(static_cast<HANDLE>(child.job), 1);
}

void closeSupervised(supervisedChild& child) {
  for (void* h : {child.output, child.process, child.job}) {
    if (h) CloseHandle(static_cast<HANDLE>(h));
  }
  child = supervisedChild{};
}

std::string programFolder() {
  std::wstring path = modulePath();
  if (path.empty()) return "";
  size_t k = path.find_last_of(L"\\/");
  return narrow(k == std::wstring::npos ? std::wstring_view(path)
                                        : std::wstring_view(path).substr(0, k));
}

std::string machineDataFolder() {
  wchar_t* path = nullptr;
  std::string folder;
  if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path) == S_OK) folder = narrow(path);
  CoTaskMemFree(path);
  return folder;
}

}  // namespace de::platform
