// The program's text streams on Windows. Everything inside is UTF-8 (the log
// is Portuguese: "máquina", "SIMULAÇÃO"): a console gets the text as UTF-16,
// which shows it right whatever its code page; a file or pipe gets the UTF-8
// bytes unchanged. Arguments are read as UTF-16 from the command line for the
// same reason, since the C runtime's argv holds them in the ANSI code page.
#include <windows.h>

#include <shellapi.h>

#include "agent/platform/platform.h"
#include "agent/platform/wide_windows.h"

namespace de::platform {

namespace {

void writeTo(DWORD which, std::string_view s) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || s.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    std::wstring w = widen(s);
    DWORD wrote = 0;
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &wrote, nullptr);
    return;
  }
  while (!s.empty()) {
    DWORD wrote = 0;
    if (!WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &wrote, nullptr)) return;
    s.remove_prefix(wrote);
  }
}

}  // namespace

void writeStdout(std::string_view s) {
  writeTo(STD_OUTPUT_HANDLE, s);
}
void writeStderr(std::string_view s) {
  writeTo(STD_ERROR_HANDLE, s);
}

std::vector<std::string> commandLine(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) args.push_back(narrow(wargv[i]));
  LocalFree(wargv);
  return args;
}

}  // namespace de::platform
