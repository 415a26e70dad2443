// The Windows platform layer against the real system calls: paths with a drive
// and both separators, files with non-ASCII names, the owner-only access list,
// the read-only mapping of permission bits, programs run by name with their
// whole tree ended at the deadline, and the certificate store's roots.

#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/platform/cmdline_quote.h"
#include "agent/platform/platform.h"
#include "agent/platform/process.h"
#include "agent/platform/tls_roots.h"

namespace de::platform {
namespace {

namespace fs = std::filesystem;

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

// A fresh folder under the system's temporary folder, its name non-ASCII so
// that every call below crosses the UTF-8/UTF-16 boundary.
struct tempDir {
  std::string path;
  tempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    unsigned char r[4];
    randomBytes(r, sizeof r);
    path = pathJoin(utf8(base), "de-máquina-" + std::to_string(r[0] << 16 | r[1] << 8 | r[2]));
    EXPECT_FALSE(makeDirs(path, 0755));
  }
  ~tempDir() {
    std::error_code ec;
    fs::path p(wide(path));
    for (auto& e : fs::recursive_directory_iterator(p, ec))
      SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(p, ec);
  }
};

TEST(WindowsPaths, JoinCleanAndBaseName) {
  struct row {
    std::string dir, name, joined;
  };
  for (const row& r : std::vector<row>{
           {"C:\\ProgramData", "DiviDAZ", "C:\\ProgramData\\DiviDAZ"},
           {"C:\\ProgramData\\", "DiviDAZ", "C:\\ProgramData\\DiviDAZ"},
           {"C:/ProgramData//x/../", "keys.json", "C:\\ProgramData\\keys.json"},
           {"C:\\", "quarantine", "C:\\quarantine"},
           {"\\\\host\\share", "a\\.\\b", "\\\\host\\share\\a\\b"},
           {"", "a/b", "a\\b"},
           {"rel\\..\\..", "x", "..\\x"},
       }) {
    EXPECT_EQ(pathJoin(r.dir, r.name), r.joined) << r.dir << " + " << r.name;
  }
  struct base {
    std::string path, name;
  };
  for (const base& b : std::vector<base>{
           {"C:\\Users\\Public\\Downloads\\invoice.exe", "invoice.exe"},
           {"C:/Users/Public/invoice.exe", "invoice.exe"},
           {"C:\\Users/Public\\fatura-ção.exe\\\\", "fatura-ção.exe"},
           {"C:invoice.exe", "invoice.exe"},
           {"C:\\", "\\"},
           {"\\\\host\\share\\doc.txt", "doc.txt"},
       }) {
    EXPECT_EQ(baseName(b.path), b.name) << b.path;
  }
  EXPECT_TRUE(isSeparator('\\'));
  EXPECT_TRUE(isSeparator('/'));
  EXPECT_FALSE(isSeparator(':'));
}

TEST(WindowsFiles, NonAsciiNamesRoundTrip) {
  tempDir d;
  for (const std::string name : {"alertas-ação.json", "日本語の警告.log", "naïve café.txt"}) {
    std::string dir = pathJoin(d.path, "sub-é/子");
    ASSERT_FALSE(makeDirs(dir, 0755)) << name;
    std::string file = pathJoin(dir, name);
    ASSERT_FALSE(writeFileSync(file + ".tmp", "{\"a\":1}\n", 0644)) << name;
    ASSERT_FALSE(renameReplace(file + ".tmp", file)) << name;
    ASSERT_FALSE(appendFile(file, "linha dois\n", 0644)) << name;
    std::string all;
    ASSERT_FALSE(readWholeFile(file, all)) << name;
    EXPECT_EQ(all, "{\"a\":1}\nlinha dois\n");
    std::string part;
    ASSERT_FALSE(readAt(file, 8, 5, part)) << name;
    EXPECT_EQ(part, "linha");
    fileInfo info;
    ASSERT_FALSE(statFile(file, info));
    EXPECT_EQ(info.size, int64_t(all.size()));
    EXPECT_FALSE(info.isDir);
    EXPECT_GT(info.mtime, 1600000000);
    std::vector<std::string> names;
    ASSERT_FALSE(listDir(dir, names));
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  std::string missing;
  error err = readWholeFile(pathJoin(d.path, "não-existe.txt"), missing);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message.find("não-existe.txt"), std::string::npos) << err.message;
}

TEST(WindowsFiles, ReadWhileWriterHoldsTheFileAndRenamesIt) {
  tempDir d;
  std::string file = pathJoin(d.path, "events.log");
  // The sensor keeps its file open for appending, allowing others only to read.
  HANDLE sensor = CreateFileW(wide(file).c_str(), FILE_APPEND_DATA | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(sensor, INVALID_HANDLE_VALUE);
  DWORD wrote = 0;
  WriteFile(sensor, "one\n", 4, &wrote, nullptr);
  std::string got;
  ASSERT_FALSE(readAt(file, 0, 100, got));
  EXPECT_EQ(got, "one\n");
  WriteFile(sensor, "two\n", 4, &wrote, nullptr);
  ASSERT_FALSE(readAt(file, 4, 100, got));
  EXPECT_EQ(got, "two\n");
  // A rotation by the sensor while its handle is open.
  EXPECT_TRUE(MoveFileExW(wide(file).c_str(), wide(file + ".1").c_str(), 0)) << GetLastError();
  CloseHandle(sensor);
  ASSERT_FALSE(readWholeFile(file + ".1", got));
  EXPECT_EQ(got, "one\ntwo\n");
}

TEST(WindowsFiles, PermissionBitsMapToTheReadOnlyAttribute) {
  tempDir d;
  std::string file = pathJoin(d.path, "quarentena.exe");
  ASSERT_FALSE(writeFileSync(file, "MZ", 0644));
  ASSERT_FALSE(setMode(file, 0));
  DWORD attrs = GetFileAttributesW(wide(file).c_str());
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_READONLY);
  ASSERT_FALSE(setMode(file, 0644));
  attrs = GetFileAttributesW(wide(file).c_str());
  EXPECT_FALSE(attrs & FILE_ATTRIBUTE_READONLY);
  // An owner-only list file is still a plain, writable file.
  std::string list = pathJoin(d.path, "blocklist-sha256.txt");
  ASSERT_FALSE(appendFile(list, "abc\n", 0600));
  EXPECT_FALSE(GetFileAttributesW(wide(list).c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(setMode(pathJoin(d.path, "ausente"), 0));
}

TEST(WindowsFiles, OwnerOnlyFilesCarryAProtectedAccessList) {
  tempDir d;
  std::string keys = pathJoin(d.path, "keys.json");
  ASSERT_FALSE(writeFileSync(keys + ".tmp", "{\"k\":\"segredo\"}", 0600));
  ASSERT_FALSE(renameReplace(keys + ".tmp", keys));
  std::string back;
  ASSERT_FALSE(readWholeFile(keys, back));
  EXPECT_EQ(back, "{\"k\":\"segredo\"}");
  // Rewriting replaces the file, access list included.
  ASSERT_FALSE(writeFileSync(keys, "{}", 0600));
  if (underWine()) {
    GTEST_SKIP() << "Wine accepts the access list but stores none (reading it back gives one "
                    "made from the Unix mode bits); the read-back runs on Windows only";
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = wide(keys);
  ASSERT_EQ(GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 2);
  BYTE adminSid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof adminSid;
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminSid, &size);
  bool admins = false;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    if (EqualSid(&ace->SidStart, adminSid)) admins = true;
  }
  EXPECT_TRUE(admins);
  LocalFree(sd);
}

TEST(WindowsProcess, ArgumentsSurviveTheSystemsOwnSplit) {
  // The quoting rule is checked against the real parser here.
  std::vector<std::string> args = {"plain",         "two words", "",
                                   "quote\"inside", "trail\\",   "C:\\Program Files\\x\\",
                                   "\\\\\"",        "ação 日本"};
  std::string line = joinCommandLine("C:\\Program Files\\tool.exe", args);
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(wide(line).c_str(), &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(n, int(args.size()) + 1) << line;
  EXPECT_EQ(utf8(argv[0]), "C:\\Program Files\\tool.exe");
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(utf8(argv[i + 1]), args[i]) << line;
  LocalFree(argv);
}

TEST(WindowsProcess, RunsByNameWithOneCapturedStream) {
  std::string cmd;
  ASSERT_FALSE(lookPath("cmd", cmd));
  EXPECT_NE(cmd.find("cmd.exe"), std::string::npos) << cmd;
  runOptions merged;
  merged.mergeStderr = true;
  runResult r = runProgram("cmd", {"/c", "echo out& echo err 1>&2& exit /b 3"}, merged);
  EXPECT_NE(r.output.find("out"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("err"), std::string::npos) << r.output;
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.err.message, "exit status 3");
  runResult quiet = runProgram("cmd", {"/c", "echo err 1>&2"}, {});
  EXPECT_EQ(quiet.output.find("err"), std::string::npos) << quiet.output;
  runResult missing = runProgram("nao-existe-xyz", {}, {});
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err.message.find("executable file not found"), std::string::npos);
}

TEST(WindowsProcess, DeadlineEndsTheWholeTree) {
  runOptions opts;
  opts.timeoutMs = 1500;
  auto start = std::chrono::steady_clock::now();
  // cmd starts ping, which holds the output stream: both must end.
  runResult r = runProgram("cmd", {"/c", "ping -n 60 127.0.0.1"}, opts);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(r.timedOut);
  EXPECT_LT(took, 10.0);
  EXPECT_TRUE(r.err);
}

TEST(WindowsSystem, HostAddressAndFolders) {
  std::string host = hostName();
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find('.'), std::string::npos) << host;
  std::string ip;
  ASSERT_FALSE(udpLocalAddress("127.0.0.1", "9", ip));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_TRUE(udpLocalAddress("nome-que-nao-existe.invalid", "9", ip));
  EXPECT_FALSE(programDataDir().empty());
  EXPECT_EQ(programDataDir(), getEnv("ProgramData"));
  EXPECT_EQ(getEnv("DE_SURELY_UNSET_VARIABLE"), "");
}

TEST(WindowsSystem, TrustedRootsComeFromTheCertificateStore) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_FALSE(useSystemRoots(ctx));
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  EXPECT_GT(sk_X509_OBJECT_num(objs), 0);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace de::platform
