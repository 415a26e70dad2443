#include <windows.h>

#include "agent/platform/dir_entries.h"
#include "agent/platform/folder_listings.h"
#include "agent/platform/platform.h"
#include "agent/platform/wide_windows.h"

namespace de::platform {

namespace {

int64_t unixTime(const FILETIME& ft) {
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  // 100-nanosecond ticks since 1601-01-01.
  return static_cast<int64_t>(t.QuadPart / 10000000ULL) - 11644473600LL;
}

}  // namespace

error listDirEntries(const std::string& path, std::vector<dirEntry>& entries) {
  folderListings++;
  entries.clear();
  std::string pattern = path.empty() ? "*" : path;
  if (!path.empty() && !isSeparator(pattern.back())) pattern += '\\';
  if (!path.empty()) pattern += '*';
  WIN32_FIND_DATAW data;
  // The listing carries sizes, times and attributes: no entry is opened.
  HANDLE find = FindFirstFileExW(widen(pattern).c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return {};  // an empty drive root
    return error::of("open " + path + ": " + systemText(e));
  }
  do {
    std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    dirEntry e;
    e.name = narrow(name);
    e.size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    e.mtime = unixTime(data.ftLastWriteTime);
    e.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entries.push_back(std::move(e));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return {};
}

}  // namespace de::platform
