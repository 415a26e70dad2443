// The Windows platform layer against the real system calls: paths with a drive
// and both separators, files with non-ASCII names, the owner-only access list,
// the read-only mapping of permission bits, programs run by name with their
// whole tree ended at the deadline, and the certificate store's roots.

#include <windows.h>

// Before OpenSSL's headers, which undo the names wincrypt.h defines as macros.
#include <wincrypt.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/platform/cmdline_quote.h"
#include "agent/platform/own_process.h"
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
    EXPECT_TRUE(makeDirs(path, 0755).ok());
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
    ASSERT_TRUE(makeDirs(dir, 0755).ok()) << name;
    std::string file = pathJoin(dir, name);
    ASSERT_TRUE(writeFileSync(file + ".tmp", "{\"a\":1}\n", 0644).ok()) << name;
    ASSERT_TRUE(renameReplace(file + ".tmp", file).ok()) << name;
    ASSERT_TRUE(appendFile(file, "linha dois\n", 0644).ok()) << name;
    std::string all;
    ASSERT_TRUE(readWholeFile(file, all).ok()) << name;
    EXPECT_EQ(all, "{\"a\":1}\nlinha dois\n");
    std::string part;
    ASSERT_TRUE(readAt(file, 8, 5, part).ok()) << name;
    EXPECT_EQ(part, "linha");
    fileInfo info;
    ASSERT_TRUE(statFile(file, info).ok());
    EXPECT_EQ(info.size, int64_t(all.size()));
    EXPECT_FALSE(info.isDir);
    EXPECT_GT(info.mtime, 1600000000);
    std::vector<std::string> names;
    ASSERT_TRUE(listDir(dir, names).ok());
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  std::string missing;
  error err = readWholeFile(pathJoin(d.path, "não-existe.txt"), missing);
  ASSERT_FALSE(err.ok());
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
  ASSERT_TRUE(readAt(file, 0, 100, got).ok());
  EXPECT_EQ(got, "one\n");
  WriteFile(sensor, "two\n", 4, &wrote, nullptr);
  ASSERT_TRUE(readAt(file, 4, 100, got).ok());
  EXPECT_EQ(got, "two\n");
  // A rotation by the sensor while its handle is open.
  EXPECT_TRUE(MoveFileExW(wide(file).c_str(), wide(file + ".1").c_str(), 0)) << GetLastError();
  CloseHandle(sensor);
  ASSERT_TRUE(readWholeFile(file + ".1", got).ok());
  EXPECT_EQ(got, "one\ntwo\n");
}

// Only a file on disk is read whole, and only up to its cap: a device or a
// pipe named where a state file should be would never end or never answer.
TEST(WindowsFiles, WholeFileReadsOnlyDiskFilesWithinTheCap) {
  tempDir d;
  const std::string file = pathJoin(d.path, "keys.json");
  ASSERT_TRUE(writeFileSync(file, std::string(1000, 'k'), 0600).ok());
  const std::wstring pipeName = L"\\\\.\\pipe\\de-state-" + std::to_wstring(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096,
                                 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  struct {
    std::string path;
    int64_t limit;
    std::string err;  // "" when read
  } cases[] = {
      {file, 1000, ""},
      {file, 999, "read " + file + ": "},
      {"NUL", kWholeFileLimit, "read NUL: not a regular file"},
      {utf8(pipeName), kWholeFileLimit, "read " + utf8(pipeName) + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = "left over";
    error err = readWholeFile(c.path, out, c.limit);
    if (c.err.empty()) {
      EXPECT_TRUE(err.ok()) << err.message;
      EXPECT_EQ(out.size(), 1000u);
    } else {
      EXPECT_FALSE(err.ok());
      EXPECT_EQ(err.message.substr(0, c.err.size()), c.err);
      EXPECT_EQ(out, "");
    }
  }
  CloseHandle(pipe);
}

TEST(WindowsSystem, OwnProcessFacts) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_TRUE(pathWithin(ownProgramPath(), resolvedPath(utf8(std::wstring(path, n)))))
      << ownProgramPath();
  EXPECT_EQ(ownPid(), int64_t(GetCurrentProcessId()));
  // The test runner under Wine is a Linux process, which Windows counts as no
  // parent (0); any other parent is a live process other than this one.
  const int64_t parent = parentPid();
  EXPECT_GE(parent, 0);
  EXPECT_NE(parent, ownPid());
  if (parent > 0) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(parent));
    EXPECT_NE(h, nullptr) << parent;
    if (h) CloseHandle(h);
  }
  EXPECT_EQ(std::string(kProgramSuffix), ".exe");
  for (int64_t pid : {int64_t(0), int64_t(4)}) EXPECT_TRUE(systemPid(pid)) << pid;
  for (int64_t pid : {int64_t(1), int64_t(8), int64_t(GetCurrentProcessId())})
    EXPECT_FALSE(systemPid(pid)) << pid;
}

// What a file is comes from the handle a read opens anyway: a rename keeps
// it, a copy has its own.
TEST(WindowsFiles, ReadNamesTheFileItRead) {
  tempDir d;
  std::string file = pathJoin(d.path, "alertas.log");
  ASSERT_TRUE(writeFileSync(file, "one\n", 0644).ok());
  std::string got;
  fileId first, renamed, copy;
  ASSERT_TRUE(readAt(file, 0, 100, got, 0, &first).ok());
  EXPECT_TRUE(first.known());
  ASSERT_TRUE(MoveFileExW(wide(file).c_str(), wide(file + ".1").c_str(), 0)) << GetLastError();
  ASSERT_TRUE(readAt(file + ".1", 0, 100, got, 0, &renamed).ok());
  EXPECT_EQ(renamed, first);
  ASSERT_TRUE(CopyFileW(wide(file + ".1").c_str(), wide(file).c_str(), TRUE)) << GetLastError();
  ASSERT_TRUE(readAt(file, 0, 100, got, 0, &copy).ok());
  EXPECT_TRUE(copy.known());
  EXPECT_NE(copy, first);
}

TEST(WindowsFiles, PermissionBitsMapToTheReadOnlyAttribute) {
  tempDir d;
  std::string file = pathJoin(d.path, "quarentena.exe");
  ASSERT_TRUE(writeFileSync(file, "MZ", 0644).ok());
  ASSERT_TRUE(setMode(file, 0).ok());
  DWORD attrs = GetFileAttributesW(wide(file).c_str());
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(setMode(file, 0644).ok());
  attrs = GetFileAttributesW(wide(file).c_str());
  EXPECT_FALSE(attrs & FILE_ATTRIBUTE_READONLY);
  // An owner-only list file is still a plain, writable file.
  std::string list = pathJoin(d.path, "blocklist-sha256.txt");
  ASSERT_TRUE(appendFile(list, "abc\n", 0600).ok());
  EXPECT_FALSE(GetFileAttributesW(wide(list).c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(setMode(pathJoin(d.path, "ausente"), 0).ok());
}

// The read-only attribute goes on the entry itself: a link gets it, and what
// the link points to keeps its own.
TEST(WindowsFiles, EntryModeNeverFollowsALink) {
  tempDir d;
  std::string target = pathJoin(d.path, "alvo.txt");
  std::string link = pathJoin(d.path, "atalho.txt");
  ASSERT_TRUE(writeFileSync(target, "x", 0644).ok());
  ASSERT_TRUE(setEntryMode(target, 0).ok());
  EXPECT_TRUE(GetFileAttributesW(wide(target).c_str()) & FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(setEntryMode(target, 0644).ok());
  EXPECT_FALSE(GetFileAttributesW(wide(target).c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(setEntryMode(pathJoin(d.path, "ausente"), 0).ok());
  EXPECT_FALSE(setEntryMode(target + std::string("\0x", 2), 0).ok());
  if (!CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic link can be made here (error " << GetLastError() << ")";
  }
  error onLink = setEntryMode(link, 0);
  EXPECT_FALSE(GetFileAttributesW(wide(target).c_str()) & FILE_ATTRIBUTE_READONLY);
  // Wine keeps no attributes of a link's own (its links are the host's), so
  // there the change fails, and the target is left alone all the same.
  if (!underWine()) {
    EXPECT_TRUE(onLink.ok()) << onLink.message;
  }
}

// The agent's own folder is recognised however a path names it.
TEST(WindowsPaths, EntriesAreComparedAsTheFileSystemNamesThem) {
  tempDir d;
  std::string state = pathJoin(d.path, "DiviDAZ");
  ASSERT_TRUE(makeDirs(pathJoin(state, "quarantine"), 0700).ok());
  ASSERT_TRUE(writeFileSync(pathJoin(state, "keys.json"), "{}", 0600).ok());
  std::string folder = resolvedPath(state);
  for (const std::string& p :
       {pathJoin(state, "keys.json"), d.path + "\\dividaz\\KEYS.JSON",
        d.path + "/DiviDAZ//keys.json", state + "\\quarantine\\..\\keys.json",
        d.path + "\\DIVIDAZ\\", state, state + "\\ausente.txt"}) {
    EXPECT_TRUE(pathWithin(entryPath(p), folder) ||
                pathWithin(absolutePath(p), absolutePath(state)))
        << p << " -> " << entryPath(p) << " in " << folder;
  }
  for (const std::string& p :
       {d.path, pathJoin(d.path, "DiviDAZ2\\keys.json"), d.path + "\\Divi"}) {
    EXPECT_FALSE(pathWithin(entryPath(p), folder)) << p << " -> " << entryPath(p);
    EXPECT_FALSE(pathWithin(absolutePath(p), absolutePath(state))) << p;
  }
}

TEST(WindowsFiles, OwnerOnlyFilesCarryAProtectedAccessList) {
  tempDir d;
  std::string keys = pathJoin(d.path, "keys.json");
  ASSERT_TRUE(writeFileSync(keys + ".tmp", "{\"k\":\"segredo\"}", 0600).ok());
  ASSERT_TRUE(renameReplace(keys + ".tmp", keys).ok());
  std::string back;
  ASSERT_TRUE(readWholeFile(keys, back).ok());
  EXPECT_EQ(back, "{\"k\":\"segredo\"}");
  // Rewriting replaces the file, access list included.
  ASSERT_TRUE(writeFileSync(keys, "{}", 0600).ok());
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
  ASSERT_TRUE(lookPath("cmd", cmd).ok());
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
  ASSERT_FALSE(missing.err.ok());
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
  EXPECT_FALSE(r.err.ok());
}

TEST(WindowsSystem, HostAddressAndFolders) {
  std::string host = hostName();
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find('.'), std::string::npos) << host;
  std::string ip;
  ASSERT_TRUE(udpLocalAddress("127.0.0.1", "9", ip).ok());
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_FALSE(udpLocalAddress("nome-que-nao-existe.invalid", "9", ip).ok());
  EXPECT_FALSE(programDataDir().empty());
  EXPECT_EQ(programDataDir(), getEnv("ProgramData"));
  EXPECT_EQ(getEnv("DE_SURELY_UNSET_VARIABLE"), "");
}

TEST(WindowsSystem, TrustedRootsComeFromTheCertificateStore) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(useSystemRoots(ctx).ok());
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  EXPECT_GT(sk_X509_OBJECT_num(objs), 0);
  SSL_CTX_free(ctx);
}

// A self-signed CA certificate, as a company would make for its own root.
X509* makeRoot(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  X509_set_pubkey(x, key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());
  EVP_PKEY_free(key);
  return x;
}

// What a TLS handshake's verification says of the certificate, with the
// system's roots loaded or with none.
int verify(X509* cert, bool systemRoots) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (systemRoots) {
    EXPECT_TRUE(useSystemRoots(ctx).ok());
  }
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(ctx), cert, nullptr);
  X509_verify_cert(check);
  int result = X509_STORE_CTX_get_error(check);
  X509_STORE_CTX_free(check);
  SSL_CTX_free(ctx);
  return result;
}

TEST(WindowsSystem, TheStoresRootsAreTrustedByTheTlsLayer) {
  // Any root of the store that is valid now: trusted only once the store is loaded.
  HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(sys, nullptr);
  X509* root = nullptr;
  const CERT_CONTEXT* c = nullptr;
  while (!root && (c = CertEnumCertificatesInStore(sys, c)) != nullptr) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, long(c->cbCertEncoded));
    if (x && X509_check_issued(x, x) == X509_V_OK &&
        X509_cmp_current_time(X509_get0_notBefore(x)) < 0 &&
        X509_cmp_current_time(X509_get0_notAfter(x)) > 0) {
      root = x;
    } else {
      X509_free(x);
    }
  }
  if (c) CertFreeCertificateContext(c);
  CertCloseStore(sys, 0);
  ASSERT_NE(root, nullptr) << "no valid self-signed root in the store";
  EXPECT_EQ(verify(root, false), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(verify(root, true), X509_V_OK);
  X509_free(root);
}

TEST(WindowsSystem, ARootInstalledInTheMachineStoreIsTrusted) {
  unsigned char r[4];
  randomBytes(r, sizeof r);
  X509* root = makeRoot("diriver-edivu test root " + std::to_string(r[0] << 16 | r[1] << 8 | r[2]));
  unsigned char* der = nullptr;
  int len = i2d_X509(root, &der);
  ASSERT_GT(len, 0);
  EXPECT_EQ(verify(root, true), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);

  HCERTSTORE machine =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  const CERT_CONTEXT* installed = nullptr;
  bool added =
      machine && CertAddEncodedCertificateToStore(machine, X509_ASN_ENCODING, der, DWORD(len),
                                                  CERT_STORE_ADD_NEW, &installed);
  DWORD e = GetLastError();
  int after = added ? verify(root, true) : -1;
  if (installed) CertDeleteCertificateFromStore(installed);  // also frees the context
  if (machine) CertCloseStore(machine, 0);
  OPENSSL_free(der);
  X509_free(root);
  if (!added) {
    GTEST_SKIP() << "installing a root in the machine's store needs Administrators rights (error "
                 << e << ")";
  }
  if (underWine()) {
    GTEST_SKIP() << "Wine's ROOT store is made from the host's CA certificates and does not show "
                    "a root added to it; the installed-root check runs on Windows only";
  }
  EXPECT_EQ(after, X509_V_OK) << X509_verify_cert_error_string(after);
}

}  // namespace
}  // namespace de::platform
