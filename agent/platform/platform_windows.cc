// Windows implementation of the platform layer. Paths are UTF-8 inside the
// program and UTF-16 at every system call; "\" and "/" both separate path
// elements, and a drive ("C:") or share ("\\host\share") prefix is kept.
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "agent/common/text.h"
#include "agent/platform/folder_listings.h"
#include "agent/platform/platform.h"
#include "agent/platform/read_buffer.h"
#include "agent/platform/remove_file.h"
#include "agent/platform/wide_windows.h"

namespace de::platform {

const char kSeparator = '\\';

namespace {

error sysError(const char* op, const std::string& path, DWORD code) {
  return error::of(std::string(op) + " " + path + ": " + systemText(code));
}

struct fileHandle {
  HANDLE h;
  explicit fileHandle(HANDLE v) : h(v) {}
  ~fileHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// Alert files are read while the sensor keeps appending to them, and may be
// renamed or deleted by it meanwhile: every sharing mode is granted.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE openRead(const std::string& path) {
  return CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool writeAll(HANDLE h, const char* p, size_t n) {
  while (n > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, p, chunk, &wrote, nullptr)) return false;
    p += wrote;
    n -= wrote;
  }
  return true;
}

int64_t unixSeconds(const FILETIME& ft) {
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  // 100-nanosecond ticks since 1601-01-01.
  return static_cast<int64_t>(t.QuadPart / 10000000ULL) - 11644473600LL;
}

// An access list granting full access to two accounts and nobody else.
DWORD fullAccessFor(PSID a, PSID b, DWORD inheritance, PACL* acl) {
  EXPLICIT_ACCESSW entries[2] = {};
  PSID sids[2] = {a, b};
  for (int i = 0; i < 2; i++) {
    entries[i].grfAccessPermissions = GENERIC_ALL;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = inheritance;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  return SetEntriesInAclW(2, entries, nullptr, acl);
}

// An access list that lets in only the account the agent runs under and the
// machine's Administrators, and inherits nothing from the folder: the file
// holds signing secrets.
struct ownerOnly {
  SECURITY_DESCRIPTOR sd{};
  PACL acl = nullptr;
  std::vector<char> user;
  PSID admins = nullptr;
  bool ready = false;

  ownerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user.resize(size);
    bool gotUser = GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!gotUser) return;
    PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &admins)) {
      return;
    }
    if (fullAccessFor(self, admins, NO_INHERITANCE, &acl) != ERROR_SUCCESS) return;
    ready = InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) &&
            SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  ~ownerOnly() {
    if (acl) LocalFree(acl);
    if (admins) FreeSid(admins);
  }
  ownerOnly(const ownerOnly&) = delete;
  ownerOnly& operator=(const ownerOnly&) = delete;
};

// Permission bits map to what Windows has: no write bit for the owner is the
// read-only attribute, anything else a plain file.
DWORD attributesFor(unsigned mode) {
  return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// The file's attributes with read-only set or cleared by the owner's write
// bit; no attribute left at all must be said as "normal".
DWORD withReadOnly(DWORD attrs, unsigned mode) {
  DWORD want =
      (mode & 0200) ? (attrs & ~DWORD(FILE_ATTRIBUTE_READONLY)) : (attrs | FILE_ATTRIBUTE_READONLY);
  return want == 0 ? DWORD(FILE_ATTRIBUTE_NORMAL) : want;
}

// "\\?\C:\x" -> "C:\x", "\\?\UNC\host\share" -> "\\host\share".
std::wstring dropVerbatimPrefix(const std::wstring& p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
  if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}

// The file system's own full name of what the path opens to (links
// followed unless flags keep the reparse point itself), "" when it cannot
// be opened.
std::string openedPath(const std::string& path, DWORD flags) {
  fileHandle f(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
  if (!f.ok()) return "";
  const DWORD how = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD n = GetFinalPathNameByHandleW(f.h, nullptr, 0, how);
  if (n == 0) return "";
  std::wstring name(n, L'\0');
  DWORD got = GetFinalPathNameByHandleW(f.h, name.data(), n, how);
  if (got == 0 || got >= n) return "";
  name.resize(got);
  return pathClean(narrow(dropVerbatimPrefix(name)));
}

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    size_t host = 2;
    while (host < path.size() && !isSeparator(path[host])) host++;
    if (host + 1 >= path.size()) return path.size();
    size_t share = host + 1;
    while (share < path.size() && !isSeparator(path[share])) share++;
    return share;
  }
  return 0;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(std::min(volumeLength(path), path.size()));
  size_t k = path.find_last_of("\\/");
  if (k != std::string_view::npos) path.remove_prefix(k + 1);
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return "";
  return narrow(std::wstring_view(buf, n));
}

std::string getEnv(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(wname.c_str(), v.data(), n));
  return narrow(v);
}

std::string programDataDir() {
  return getEnv("ProgramData");
}

namespace {

// The handle's file by the 128-bit id where the volume gives one (ReFS ids
// do not fit the 64-bit index), else by the 64-bit index; both the status
// and the read call this, so their identities compare.
fileId idOf(HANDLE h, const BY_HANDLE_FILE_INFORMATION& fi) {
  FILE_ID_INFO wide{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &wide, sizeof wide)) {
    uint64_t lo = 0, hi = 0;
    static_assert(sizeof wide.FileId.Identifier == 16);
    std::memcpy(&lo, wide.FileId.Identifier, 8);
    std::memcpy(&hi, wide.FileId.Identifier + 8, 8);
    if (lo != 0 || hi != 0) return {wide.VolumeSerialNumber, lo, hi};
  }
  return {fi.dwVolumeSerialNumber,
          (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow, 0};
}

// The owner's SID as text; empty when the system keeps none.
fileOwner ownerOf(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  fileOwner out;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  LPWSTR text = nullptr;
  if (owner && ConvertSidToStringSidW(owner, &text)) {
    out.name = narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  out.trusted = out.name == "S-1-5-18" || out.name == "S-1-5-32-544";
  return out;
}

HANDLE openStatus(const std::wstring& w, DWORD flags) {
  return CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// What a handle's file is; the name's own facts (isLink, linkOwner) are set
// by the caller.
error describe(const std::string& path, HANDLE h, fileInfo& info) {
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(h, &fi)) return sysError("stat", path, GetLastError());
  info.size = (static_cast<int64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  info.mtime = unixSeconds(fi.ftLastWriteTime);
  info.isDir = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.isDir && GetFileType(h) == FILE_TYPE_DISK;
  info.id = idOf(h, fi);
  info.owner = ownerOf(h);
  info.links = fi.nNumberOfLinks;
  return {};
}

}  // namespace

error statFile(const std::string& path, fileInfo& info) {
  if (hasNul(path)) return sysError("stat", path, ERROR_INVALID_NAME);
  const std::wstring w = widen(path);
  // The name as itself first: a symbolic link or junction is told from what
  // it leads to, and its own owner kept.
  fileHandle self(openStatus(w, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!self.ok()) {
    // Some entries refuse even an attribute open (the page file, files of
    // another volume's driver): their listing data still says what they are.
    DWORD openErr = GetLastError();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
      return sysError("stat", path, openErr);
    }
    info = fileInfo{};
    info.size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.mtime = unixSeconds(data.ftLastWriteTime);
    info.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return {};
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(self.h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return sysError("stat", path, GetLastError());
  }
  const bool reparse = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // Only a name surrogate (symbolic link, junction) names another file; a
  // reparse point of another kind (deduplicated, cloud placeholder) is the
  // file itself, read through its filter.
  info.isLink = reparse && IsReparseTagNameSurrogate(tag.ReparseTag);
  info.linkOwner = info.isLink ? ownerOf(self.h) : fileOwner{};
  if (!reparse) return describe(path, self.h, info);
  fileHandle target(openStatus(w, 0));
  if (!target.ok()) return sysError("stat", path, GetLastError());
  return describe(path, target.h, info);
}

error readWholeFile(const std::string& path, std::string& out, int64_t limit, bool* regular) {
  out.clear();
  if (regular) *regular = true;
  fileHandle f(openRead(path));
  if (!f.ok()) return sysError("open", path, GetLastError());
  // Only a file on disk: a named pipe or a console device may never answer.
  if (GetFileType(f.h) != FILE_TYPE_DISK) {
    if (regular) *regular = false;
    return error::of("read " + path + ": not a regular file");
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(f.h, &size)) return sysError("read", path, GetLastError());
  if (size.QuadPart > limit) return sysError("read", path, ERROR_FILE_TOO_LARGE);
  out.reserve(size_t(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &got, nullptr)) {
      DWORD e = GetLastError();
      out.clear();
      return sysError("read", path, e);
    }
    if (got == 0) break;
    if (int64_t(out.size()) + got > limit) {
      out.clear();
      return sysError("read", path, ERROR_FILE_TOO_LARGE);
    }
    out.append(buf, got);
  }
  return {};
}

error readAt(const std::string& path, int64_t offset, int64_t limit, std::string& out,
             size_t padding, fileId* id) {
  fileHandle f(openRead(path));
  if (!f.ok()) {
    out.clear();
    return sysError("open", path, GetLastError());
  }
  LARGE_INTEGER pos;
  pos.QuadPart = offset;
  if (!SetFilePointerEx(f.h, pos, nullptr, FILE_BEGIN)) {
    out.clear();
    return sysError("seek", path, GetLastError());
  }
  // Size the buffer from the file's current size so a chunk costs one
  // allocation; the same call names the file the handle holds.
  BY_HANDLE_FILE_INFORMATION fi;
  std::optional<int64_t> remaining;
  if (GetFileInformationByHandle(f.h, &fi)) {
    remaining = ((static_cast<int64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow) - offset;
    if (id) *id = idOf(f.h, fi);
  }
  startRead(out, limit, remaining, padding);
  size_t got = 0;
  while (roomToRead(out, got, limit, padding)) {
    DWORD n = 0;
    DWORD ask = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 30));
    if (!ReadFile(f.h, out.data() + got, ask, &n, nullptr)) {
      DWORD e = GetLastError();
      out.resize(got);
      return sysError("read", path, e);
    }
    if (n == 0) break;
    got += n;
  }
  endRead(out, got, padding);
  return {};
}

error makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  std::wstring w = widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return sysError("mkdir", path, ERROR_DIRECTORY);
  }
  size_t vol = volumeLength(path);
  size_t k = path.find_last_of("\\/");
  if (k != std::string::npos && k > vol) {
    if (error e = makeDirs(path.substr(0, k), mode); !e.ok()) return e;
  }
  // The folder takes its parent's access rules: Windows has no mode bits.
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD e = GetLastError();
    attrs = GetFileAttributesW(w.c_str());
    if (e == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return {};
    }
    return sysError("mkdir", path, e);
  }
  return {};
}

error writeFileSync(const std::string& path, std::string_view bytes, unsigned mode) {
  std::wstring w = widen(path);
  // A new file every time: an old one's wider access list never holds the
  // new bytes, and the owner-only list is there from the first byte.
  SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(w.c_str());
  ownerOnly restricted;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  bool ownerMode = (mode & 077) == 0 && (mode & 0700) != 0;
  if (ownerMode) {
    if (!restricted.ready) return sysError("open", path, GetLastError());
    sa.lpSecurityDescriptor = &restricted.sd;
  }
  fileHandle f(CreateFileW(w.c_str(), GENERIC_WRITE, 0, ownerMode ? &sa : nullptr, CREATE_NEW,
                           attributesFor(mode), nullptr));
  if (!f.ok()) return sysError("open", path, GetLastError());
  // A file that could not be written whole is removed: a short one left
  // behind could be taken for a complete one later.
  auto discard = [&](const char* op) {
    DWORD e = GetLastError();
    CloseHandle(f.h);
    f.h = INVALID_HANDLE_VALUE;
    DeleteFileW(w.c_str());
    return sysError(op, path, e);
  };
  if (!writeAll(f.h, bytes.data(), bytes.size())) return discard("write");
  if (!FlushFileBuffers(f.h)) return discard("sync");
  return {};
}

error renameReplace(const std::string& from, const std::string& to) {
  // Write-through: the call returns once the rename is on the disk.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return error::of("rename " + from + " " + to + ": " + systemText(GetLastError()));
  }
  return {};
}

error removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return sysError("remove", path, e);
  }
  return {};
}

error appendFile(const std::string& path, std::string_view bytes, unsigned mode) {
  fileHandle f(CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                           attributesFor(mode), nullptr));
  if (!f.ok()) return sysError("open", path, GetLastError());
  DWORD wrote = 0;
  if (!WriteFile(f.h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr)) {
    return sysError("write", path, GetLastError());
  }
  if (wrote != bytes.size()) return sysError("write", path, ERROR_WRITE_FAULT);
  return {};
}

error setMode(const std::string& path, unsigned mode) {
  if (hasNul(path)) return sysError("chmod", path, ERROR_INVALID_NAME);
  std::wstring w = widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return sysError("chmod", path, GetLastError());
  DWORD want = withReadOnly(attrs, mode);
  if (want != attrs && !SetFileAttributesW(w.c_str(), want)) {
    return sysError("chmod", path, GetLastError());
  }
  return {};
}

namespace {

// SYSTEM may make itself the owner of what another account created, but only
// with these privileges switched on (a service's token holds them, off).
void enableOwnershipPrivileges() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
      return;  // the open or the owner change below says what failed
    }
    for (const wchar_t* name : {SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME, SE_BACKUP_NAME}) {
      TOKEN_PRIVILEGES tp{};
      tp.PrivilegeCount = 1;
      tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
      if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
        AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
      }
    }
    CloseHandle(token);
  });
}

struct wellKnownSids {
  PSID system = nullptr, admins = nullptr;
  DWORD err = ERROR_SUCCESS;
  wellKnownSids() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &system) ||
        !AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &admins)) {
      err = GetLastError();
    }
  }
  ~wellKnownSids() {
    if (system) FreeSid(system);
    if (admins) FreeSid(admins);
  }
  wellKnownSids(const wellKnownSids&) = delete;
  wellKnownSids& operator=(const wellKnownSids&) = delete;
};

// The entry is opened as itself (a reparse point is not followed), checked,
// and given its owner and access list through that same handle, so what was
// checked is what changes.
error restrictEntry(const std::string& path, bool folder) {
  if (hasNul(path)) return sysError("open", path, ERROR_INVALID_NAME);
  enableOwnershipPrivileges();
  std::wstring w = widen(path);
  fileHandle f(CreateFileW(w.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                           kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f.ok()) return sysError("open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(f.h, &info)) return sysError("stat", path, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return error::of(path + ": is a link (reparse point); refused (not followed)");
  }
  bool isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && !isDir) return sysError("open", path, ERROR_DIRECTORY);
  if (!folder && isDir) return error::of(path + ": not a regular file; refused");
  // Another name for the same file elsewhere would receive what is written here.
  if (!folder && info.nNumberOfLinks > 1)
    return error::of(path + ": has other hard links; refused");

  wellKnownSids sids;
  if (sids.err != ERROR_SUCCESS) return sysError("acl", path, sids.err);
  PACL acl = nullptr;
  DWORD rc = fullAccessFor(sids.system, sids.admins,
                           folder ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE, &acl);
  if (rc != ERROR_SUCCESS) return sysError("acl", path, rc);
  // Protected: nothing is inherited from ProgramData, whose default list lets
  // every user create files in the folders below it.
  rc = SetSecurityInfo(
      f.h, SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      sids.system, nullptr, acl, nullptr);
  if (rc == ERROR_SUCCESS && folder) {
    // Only the call by name hands the inheritable entries down to what the
    // folder already holds; nobody else can swap the folder by now.
    rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, acl, nullptr);
  }
  LocalFree(acl);
  if (rc != ERROR_SUCCESS) return sysError("acl", path, rc);
  return {};
}

}  // namespace

error restrictFolder(const std::string& path) {
  return restrictEntry(path, true);
}

error restrictFile(const std::string& path) {
  return restrictEntry(path, false);
}

bool pathAbsent(const std::string& path) {
  if (GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD e = GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

error setEntryMode(const std::string& path, unsigned mode) {
  if (hasNul(path)) return sysError("chmod", path, ERROR_INVALID_NAME);
  // Opened as the reparse point itself: a link gets the attribute, never
  // what it points to.
  fileHandle f(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                           kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f.ok()) return sysError("chmod", path, GetLastError());
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(f.h, FileBasicInfo, &info, sizeof info)) {
    return sysError("chmod", path, GetLastError());
  }
  DWORD attrs = info.FileAttributes;
  DWORD want = withReadOnly(attrs, mode);
  if (want == attrs) return {};
  FILE_BASIC_INFO change{};  // times left at zero stay as they are
  change.FileAttributes = want;
  if (!SetFileInformationByHandle(f.h, FileBasicInfo, &change, sizeof change)) {
    return sysError("chmod", path, GetLastError());
  }
  return {};
}

error renameFile(const std::string& from, const std::string& to) {
  // A NUL would end the name early, and another file would be moved.
  if (hasNul(from) || hasNul(to)) {
    return error::of("rename " + from + " " + to + ": " + systemText(ERROR_INVALID_NAME));
  }
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of copying.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), 0)) {
    return error::of("rename " + from + " " + to + ": " + systemText(GetLastError()));
  }
  return {};
}

std::string absolutePath(const std::string& path) {
  if (hasNul(path)) return pathClean(path);
  std::wstring w = widen(path.empty() ? "." : path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return pathClean(path);
  std::wstring full(n, L'\0');
  DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return pathClean(path);
  full.resize(got);
  return pathClean(narrow(full));
}

namespace {

// An absolute path whose folder is resolved and whose last element stays.
std::string underResolvedFolder(const std::string& abs) {
  size_t vol = volumeLength(abs);
  size_t cut = abs.find_last_of("\\/");
  if (cut == std::string::npos || cut < vol || abs.size() <= vol + 1) return abs;
  std::string folder = cut == vol ? abs.substr(0, vol + 1) : abs.substr(0, cut);
  return pathJoin(resolvedPath(folder), abs.substr(cut + 1));
}

}  // namespace

std::string resolvedPath(const std::string& path) {
  if (!hasNul(path)) {
    std::string real = openedPath(path, 0);
    if (!real.empty()) return real;
  }
  return underResolvedFolder(absolutePath(path));
}

std::string entryPath(const std::string& path) {
  if (!hasNul(path)) {
    std::string own = openedPath(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!own.empty()) return own;
  }
  return underResolvedFolder(absolutePath(path));
}

bool pathWithin(std::string_view path, std::string_view folder) {
  std::wstring p = widen(path), f = widen(folder);
  if (f.empty() || p.size() < f.size()) return false;
  // NTFS compares names by their upper-case forms, as the ordinal comparison does.
  if (CompareStringOrdinal(p.c_str(), int(f.size()), f.c_str(), int(f.size()), TRUE) !=
      CSTR_EQUAL) {
    return false;
  }
  auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  return p.size() == f.size() || sep(f.back()) || sep(p[f.size()]);
}

error listDir(const std::string& path, std::vector<std::string>& names) {
  folderListings++;
  names.clear();
  std::string pattern = path.empty() ? "*" : path;
  if (!path.empty() && !isSeparator(pattern.back())) pattern += '\\';
  if (!path.empty()) pattern += '*';
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(widen(pattern).c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return {};  // an empty drive root
    return sysError("open", path, e);
  }
  do {
    std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    names.push_back(narrow(name));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return {};
}

error udpLocalAddress(const std::string& host, const std::string& port, std::string& ip) {
  ip.clear();
  startWinsock();
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* res = nullptr;
  std::wstring whost = widen(host), wport = widen(port);
  // An empty host names this machine, as a dial to ":9" would.
  int rc = GetAddrInfoW(host.empty() ? nullptr : whost.c_str(), wport.c_str(), &hints, &res);
  if (rc != 0) return error::of("lookup " + host + ": " + systemText(static_cast<DWORD>(rc)));
  error err = error::of("dial udp " + host + ":" + port + ": no address");
  for (ADDRINFOW* ai = res; ai; ai = ai->ai_next) {
    SOCKET s = socket(ai->ai_family, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) continue;
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      err = error::of("dial udp " + host + ":" + port + ": " + systemText(WSAGetLastError()));
      closesocket(s);
      continue;
    }
    sockaddr_storage local{};
    int len = sizeof local;
    bool named = getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    closesocket(s);
    if (!named) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr =
        local.ss_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    if (!inet_ntop(local.ss_family, addr, buf, sizeof buf)) continue;
    std::string text = buf;
    ip = text;
    err = {};
    break;
  }
  FreeAddrInfoW(res);
  return err;
}

void randomBytes(unsigned char* buf, size_t n) {
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    if (BCryptGenRandom(nullptr, buf, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      std::abort();  // no randomness means no safe nonce or identifier
    }
    buf += chunk;
    n -= chunk;
  }
}

}  // namespace de::platform
