// Windows process facility: CreateProcessW with the arguments joined by the
// MSVCRT quoting rules, one inheritable pipe for the captured output, and a
// job object holding the whole process tree so that the deadline ends every
// process the program started. The job is created kill-on-close: whatever the
// program leaves running in it is ended when the call returns.

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "agent/common/text.h"
#include "agent/platform/cmdline_quote.h"
#include "agent/platform/process.h"
#include "agent/platform/process_start.h"
#include "agent/platform/wide_windows.h"

namespace de::platform {
namespace {

using clock = std::chrono::steady_clock;
constexpr DWORD kGraceMs = 500;

struct handle {
  HANDLE h = nullptr;
  handle() = default;
  explicit handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  ~handle() {
    if (h) CloseHandle(h);
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

std::wstring envW(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::wstring> splitList(const std::wstring& s) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(L';', start);
    if (end == std::wstring::npos) end = s.size();
    if (end > start) parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The name as given when it already ends in an executable extension, else
// the name with each PATHEXT extension in turn.
bool findWithExt(const std::wstring& base, const std::vector<std::wstring>& exts,
                 std::wstring& found) {
  for (const std::wstring& e : exts) {
    if (base.size() > e.size() &&
        CompareStringOrdinal(base.c_str() + base.size() - e.size(), static_cast<int>(e.size()),
                             e.c_str(), static_cast<int>(e.size()), TRUE) == CSTR_EQUAL &&
        isFile(base)) {
      found = base;
      return true;
    }
  }
  for (const std::wstring& e : exts) {
    if (isFile(base + e)) {
      found = base + e;
      return true;
    }
  }
  return false;
}

struct reader {
  HANDLE pipe;
  size_t limit;
  std::string out;
};

DWORD WINAPI readAll(void* p) {
  auto* r = static_cast<reader*>(p);
  char buf[64 * 1024];
  DWORD got = 0;
  while (ReadFile(r->pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
    size_t keep = got;
    if (r->limit > 0)
      keep = std::min(keep, r->limit > r->out.size() ? r->limit - r->out.size() : 0);
    r->out.append(buf, keep);
  }
  return 0;
}

DWORD msUntil(clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - clock::now()).count();
  return left < 0 ? 0 : static_cast<DWORD>(left);
}

}  // namespace

error lookPath(const std::string& program, std::string& path) {
  path.clear();
  std::vector<std::wstring> exts = splitList(envW(L"PATHEXT"));
  if (exts.empty()) exts = {L".com", L".exe", L".bat", L".cmd"};
  std::wstring name = widen(program);
  std::wstring found;
  // The current folder is not searched: a file there must never stand in
  // for a system tool.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (findWithExt(name, exts, found)) {
      path = narrow(found);
      return {};
    }
    return error::of("exec: " + quote(program) + ": file does not exist");
  }
  for (const std::wstring& dir : splitList(envW(L"PATH"))) {
    if (findWithExt(dir + L"\\" + name, exts, found)) {
      bool absolute = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                      (dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') &&
                       (dir[1] == L'\\' || dir[1] == L'/'));
      if (!absolute) {
        return error::of("exec: " + quote(program) +
                         ": cannot run executable found relative to current directory");
      }
      path = narrow(found);
      return {};
    }
  }
  return error::of("exec: " + quote(program) + ": executable file not found in %PATH%");
}

std::string invalidArgumentText() {
  return systemText(ERROR_INVALID_PARAMETER);
}

runResult runFound(const std::string& program, const std::string& path,
                   const std::vector<std::string>& args, const runOptions& opts) {
  runResult res;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) {
    res.err = error::of("pipe: " + systemText(GetLastError()));
    return res;
  }
  handle readEnd(r), writeEnd(w);
  SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, OPEN_EXISTING, 0, nullptr));

  // Only these two handles reach the child, whatever else is inheritable.
  HANDLE passed[2] = {writeEnd.h, nul.h};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed, sizeof passed,
                            nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = writeEnd.h;
  si.StartupInfo.hStdError = opts.mergeStderr ? writeEnd.h : nul.h;
  si.lpAttributeList = attrs;

  handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring app = widen(path);
  std::wstring line = widen(joinCommandLine(program, args));
  const bool hasDeadline = opts.timeoutMs > 0;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(opts.timeoutMs);

  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  BOOL started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                                CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                                nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD startErr = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  writeEnd.reset();
  nul.reset();
  if (!started) {
    res.err = error::of("fork/exec " + path + ": " + systemText(startErr));
    return res;
  }
  handle proc(pi.hProcess), thread(pi.hThread);
  AssignProcessToJobObject(job.h, proc.h);
  ResumeThread(thread.h);

  reader rd{readEnd.h, opts.maxOutput, {}};
  handle readerThread(CreateThread(nullptr, 0, readAll, &rd, 0, nullptr));
  bool killed = false;
  // The output stream first: it closes when every process holding it ends.
  if (WaitForSingleObject(readerThread.h, hasDeadline ? msUntil(deadline) : INFINITE) ==
      WAIT_TIMEOUT) {
    TerminateJobObject(job.h, 1);
    killed = true;
    if (WaitForSingleObject(readerThread.h, kGraceMs) == WAIT_TIMEOUT) {
      CancelSynchronousIo(readerThread.h);  // a holder outside the job
      WaitForSingleObject(readerThread.h, INFINITE);
    }
  }
  if (WaitForSingleObject(proc.h, hasDeadline && !killed ? msUntil(deadline) : INFINITE) ==
      WAIT_TIMEOUT) {
    TerminateJobObject(job.h, 1);
    killed = true;
    WaitForSingleObject(proc.h, INFINITE);
  }
  res.output = std::move(rd.out);
  res.timedOut = hasDeadline && (killed || clock::now() >= deadline);
  DWORD code = 0;
  GetExitCodeProcess(proc.h, &code);
  res.exitCode = static_cast<int>(code);
  if (code != 0) res.err = error::of("exit status " + std::to_string(code));
  return res;
}

}  // namespace de::platform
