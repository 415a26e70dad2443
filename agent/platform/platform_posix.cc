// POSIX implementation of the platform layer.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/common/text.h"
#include "agent/platform/folder_listings.h"
#include "agent/platform/platform.h"
#include "agent/platform/read_buffer.h"
#include "agent/platform/remove_file.h"

namespace de::platform {

const char kSeparator = '/';

namespace {

// System error texts as users see them elsewhere: "open x: no such file or directory".
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = char(s[0] + 32);
  return s;
}

error sysError(const char* op, const std::string& path, int e) {
  return error::of(std::string(op) + " " + path + ": " + errnoText(e));
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

bool isSeparator(char c) {
  return c == '/';
}

size_t volumeLength(std::string_view) {
  return 0;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t k = path.rfind('/');
  if (k != std::string_view::npos) path.remove_prefix(k + 1);
  return std::string(path);
}

std::string hostName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return "";
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string programDataDir() {
  return getEnv("ProgramData");
}

namespace {

fileOwner ownerOf(const struct stat& st) {
  return {std::to_string(st.st_uid), st.st_uid == 0};
}

// The link owner that speaks for a chain of links: the first one owned
// neither by a machine account nor by the target's owner, else the first
// link's own. A trusted link leading to another account's link is as good as
// that account's link. Folders that are links on the way are not looked at.
fileOwner chainOwner(const std::string& path, const fileOwner& first, const fileOwner& target) {
  std::string at = path;
  fileOwner owner = first;
  // The kernel gives up after 40 links; a chain that long fails its stat.
  for (int hop = 0; hop < 40; hop++) {
    if (!owner.trusted && !(owner == target)) return owner;
    char buf[4096];
    ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
    if (n < 0 || size_t(n) >= sizeof buf) return first;
    std::string next(buf, size_t(n));
    if (next[0] != '/') {
      size_t k = at.find_last_of('/');
      next = k == std::string::npos ? next : at.substr(0, k + 1) + next;
    }
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return first;
    at = std::move(next);
    owner = ownerOf(st);
  }
  return first;
}

}  // namespace

error statFile(const std::string& path, fileInfo& info) {
  // The name's own status first: a link is told from its target, and its
  // owner kept, before the target's status replaces the rest.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
  info.isLink = S_ISLNK(st.st_mode);
  info.linkOwner = info.isLink ? ownerOf(st) : fileOwner{};
  if (info.isLink && ::stat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
  info.size = st.st_size;
  info.mtime = st.st_mtim.tv_sec;
  info.isDir = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.id = {uint64_t(st.st_dev), uint64_t(st.st_ino), 0};
  info.owner = ownerOf(st);
  info.links = uint32_t(st.st_nlink);
  if (info.isLink) info.linkOwner = chainOwner(path, info.linkOwner, info.owner);
  return {};
}

error readWholeFile(const std::string& path, std::string& out, int64_t limit, bool* regular) {
  out.clear();
  if (regular) *regular = true;
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer, and a
  // device may never answer; neither gets past the type check below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return sysError("open", path, errno);
  fdCloser c{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    if (regular) *regular = false;
    if (S_ISDIR(st.st_mode)) return sysError("read", path, EISDIR);
    return error::of("read " + path + ": not a regular file");
  }
  if (st.st_size > limit) return sysError("read", path, EFBIG);
  out.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      out.clear();
      return sysError("read", path, e);
    }
    if (n == 0) break;
    if (int64_t(out.size()) + n > limit) {
      out.clear();
      return sysError("read", path, EFBIG);
    }
    out.append(buf, size_t(n));
  }
  return {};
}

error readAt(const std::string& path, int64_t offset, int64_t limit, std::string& out,
             size_t padding, fileId* id) {
  // out is overwritten rather than cleared first: growing a string zero-fills
  // what it adds, which a reused chunk buffer would otherwise pay every pass.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.clear();
    return sysError("open", path, errno);
  }
  fdCloser c{fd};
  if (::lseek(fd, offset, SEEK_SET) < 0) {
    out.clear();
    return sysError("seek", path, errno);
  }
  // Size the buffer from the file's current size so a chunk costs one allocation.
  struct stat st;
  std::optional<int64_t> remaining;
  if (::fstat(fd, &st) == 0) {
    remaining = st.st_size - offset;
    if (id) *id = {uint64_t(st.st_dev), uint64_t(st.st_ino), 0};
  }
  startRead(out, limit, remaining, padding);
  size_t got = 0;
  while (roomToRead(out, got, limit, padding)) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      out.resize(got);
      return sysError("read", path, e);
    }
    if (n == 0) break;
    got += size_t(n);
  }
  endRead(out, got, padding);
  return {};
}

error makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  size_t k = path.find_last_of('/');
  if (k != std::string::npos && k > 0) {
    if (error e = makeDirs(path.substr(0, k), mode); !e.ok()) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, e);
  }
  return {};
}

error writeFileSync(const std::string& path, std::string_view bytes, unsigned mode) {
  // A fresh inode created with the final mode: an old file that was wider
  // never holds the new bytes, and fchmod undoes whatever the umask removed.
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", path, errno);
  fdCloser c{fd};
  ::fchmod(fd, mode);
  // A full or failing disk must not leave a short file that a later reader
  // would take for the whole content: what was written goes away again.
  int e = 0;
  const char* step = nullptr;
  if (!writeAll(fd, bytes.data(), bytes.size())) {
    e = errno;
    step = "write";
  } else if (::fsync(fd) != 0) {
    e = errno;
    step = "sync";
  }
  if (!step) return {};
  ::unlink(path.c_str());
  return sysError(step, path, e);
}

error renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    return error::of("rename " + from + " " + to + ": " + errnoText(e));
  }
  // The rename is durable only once the folder entry reaches the disk.
  size_t k = to.find_last_of('/');
  std::string dir = k == std::string::npos ? "." : (k == 0 ? "/" : to.substr(0, k));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  return {};
}

error appendFile(const std::string& path, std::string_view bytes, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", path, errno);
  fdCloser c{fd};
  ssize_t w = ::write(fd, bytes.data(), bytes.size());
  if (w < 0) return sysError("write", path, errno);
  if (size_t(w) != bytes.size()) return sysError("write", path, EIO);
  return {};
}

error setMode(const std::string& path, unsigned mode) {
  if (hasNul(path)) return sysError("chmod", path, EINVAL);
  if (::chmod(path.c_str(), mode) != 0) return sysError("chmod", path, errno);
  return {};
}

error setEntryMode(const std::string& path, unsigned mode) {
  if (hasNul(path)) return sysError("chmod", path, EINVAL);
  // The C library does this without following a link where the kernel offers
  // a way; a link itself is refused (Linux keeps no bits of its own for it).
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return {};
  int e = errno;
  if (e != EOPNOTSUPP && e != ENOTSUP) return sysError("chmod", path, e);
  // Without that way (no /proc), look first: only what is not a link is changed.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return sysError("chmod", path, errno);
  if (S_ISLNK(st.st_mode)) return sysError("chmod", path, EOPNOTSUPP);
  if (::chmod(path.c_str(), mode) != 0) return sysError("chmod", path, errno);
  return {};
}

namespace {

// Opened as the entry itself, never through a link, and then changed through
// that descriptor: what was checked is what gets changed.
error restrictEntry(const std::string& path, bool folder, unsigned mode) {
  if (hasNul(path)) return sysError("open", path, EINVAL);
  int fd = ::open(path.c_str(),
                  O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
  if (fd < 0) {
    int e = errno;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return error::of(path + ": is a link; refused (not followed)");
    }
    return sysError("open", path, e);
  }
  fdCloser c{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  if (!folder) {
    if (!S_ISREG(st.st_mode)) return error::of(path + ": not a regular file; refused");
    // Another name for the same file elsewhere would receive what is written here.
    if (st.st_nlink > 1) return error::of(path + ": has other hard links; refused");
  }
  if (st.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    return sysError("chown", path, errno);
  }
  if (::fchmod(fd, mode) != 0) return sysError("chmod", path, errno);
  return {};
}

}  // namespace

error restrictFolder(const std::string& path) {
  return restrictEntry(path, true, 0700);
}

error restrictFile(const std::string& path) {
  return restrictEntry(path, false, 0600);
}

bool pathAbsent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

error renameFile(const std::string& from, const std::string& to) {
  // A NUL would end the name early, and another file would be moved.
  if (hasNul(from) || hasNul(to)) {
    return error::of("rename " + from + " " + to + ": " + errnoText(EINVAL));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    return error::of("rename " + from + " " + to + ": " + errnoText(e));
  }
  return {};
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return pathClean(path);
  std::string cwd;
  if (char* here = ::getcwd(nullptr, 0)) {
    cwd = here;
    std::free(here);
  }
  return pathClean(cwd + "/" + path);
}

std::string resolvedPath(const std::string& path) {
  if (!hasNul(path)) {
    if (char* real = ::realpath(path.empty() ? "." : path.c_str(), nullptr)) {
      std::string out = real;
      std::free(real);
      return out;
    }
  }
  std::string abs = absolutePath(path);
  if (abs == "/") return abs;
  size_t cut = abs.rfind('/');
  std::string parent = cut == 0 ? "/" : abs.substr(0, cut);
  return pathJoin(resolvedPath(parent), abs.substr(cut + 1));
}

std::string entryPath(const std::string& path) {
  std::string_view p = path;
  size_t cut = p.rfind('/');
  std::string_view last = cut == std::string_view::npos ? p : p.substr(cut + 1);
  // "x/", "x/." and "x/.." name a folder through whatever the names lead to.
  if (last.empty() || last == "." || last == "..") return resolvedPath(path);
  std::string parent = cut == std::string_view::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  return pathJoin(resolvedPath(parent), last);
}

bool pathWithin(std::string_view path, std::string_view folder) {
  if (path.size() < folder.size() || path.substr(0, folder.size()) != folder) return false;
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

error listDir(const std::string& path, std::vector<std::string>& names) {
  folderListings++;
  names.clear();
  DIR* d = ::opendir(path.empty() ? "." : path.c_str());
  if (!d) return sysError("open", path, errno);
  while (struct dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  ::closedir(d);
  return {};
}

error udpLocalAddress(const std::string& host, const std::string& port, std::string& ip) {
  ip.clear();
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  // An empty host names this machine, as a dial to ":9" would.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return error::of("lookup " + host + ": " + gai_strerror(rc));
  error err = error::of("dial udp " + host + ":" + port + ": no address");
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    fdCloser c{fd};
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = error::of("dial udp " + host + ":" + port + ": " + errnoText(errno));
      continue;
    }
    struct sockaddr_storage local {};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr =
        local.ss_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    if (::inet_ntop(local.ss_family, addr, buf, sizeof buf)) {
      ip = buf;
      err = {};
      break;
    }
  }
  ::freeaddrinfo(res);
  return err;
}

void randomBytes(unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness means no safe nonce or identifier
    }
    buf += got;
    n -= size_t(got);
  }
}

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void writeStdout(std::string_view s) {
  writeAll(1, s.data(), s.size());
}
void writeStderr(std::string_view s) {
  writeAll(2, s.data(), s.size());
}

}  // namespace de::platform
