// The platform layer: every call into the operating system that differs
// between Windows and POSIX lives behind these functions. platform_posix.cc
// implements them here; platform_windows.cc and console_windows.cc are their
// Windows counterpart. The lexical path work (pathClean, pathJoin) is
// written once, in path_lexical.cc, over each half's separator and volume
// prefix.
// Errors come back as values whose message is the system's own text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/error.h"

namespace de::platform {

// The platform's path separator ("/" on POSIX, "\\" on Windows).
extern const char kSeparator;

// Joins a folder and a name with the separator and cleans the result
// lexically (duplicate separators, "." and ".." elements); an empty folder
// yields the name alone.
std::string pathJoin(std::string_view dir, std::string_view name);
// Lexical cleaning of one path.
std::string pathClean(std::string_view path);
// The last element of a path: trailing separators and a drive prefix removed.
std::string baseName(std::string_view path);
// True for a character that separates path elements in globs and base names.
bool isSeparator(char c);
// The length of the volume prefix a path starts with: "C:" or
// "\\host\share" on Windows, always 0 on POSIX.
size_t volumeLength(std::string_view path);

std::string hostName();
// The environment variable's value, or empty when unset.
std::string getEnv(const char* name);
// The folder the state folder lives under by default (ProgramData on Windows).
std::string programDataDir();

// Memory: a small footprint at start, and freed memory handed back after
// every cycle.
void tuneMemory();
void releaseMemory();
// Drops the process's clean pages (code, constant data) from its resident
// set, as Windows trims a working set; only what is touched again returns.
void trimWorkingSet();

// What a file is, whatever its name: the device and inode on POSIX, the
// volume serial number and the 128-bit file id on Windows (the 64-bit file
// index where the volume gives no longer one). A rename keeps it; a copy, or
// a new file made at the same path, has another. An index of zero is
// unknown: some file systems and network servers say 0 for every file, so an
// unknown identity never equals any other, itself included.
struct fileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  uint64_t indexHigh = 0;  // the upper half of a 128-bit id; 0 where there is none
  bool known() const { return index != 0 || indexHigh != 0; }
  bool operator==(const fileId& o) const {
    return known() && volume == o.volume && index == o.index && indexHigh == o.indexHigh;
  }
};

// The account that owns a file, as the system names it: the uid in decimal
// on POSIX, the SID as text ("S-1-5-18") on Windows. Empty when the system
// does not say; an unknown owner equals nobody. `trusted` is set for the
// machine's own accounts (root; SYSTEM and Administrators), whose files no
// other user can have placed.
struct fileOwner {
  std::string name;
  bool trusted = false;
  bool known() const { return !name.empty(); }
  bool operator==(const fileOwner& o) const { return known() && name == o.name; }
};

struct fileInfo {
  int64_t size = 0;
  int64_t mtime = 0;  // whole Unix seconds
  bool isDir = false;
  // What the name leads to (through a link, its target).
  bool regular = false;  // a plain file: no folder, device, pipe or socket
  fileId id;
  fileOwner owner;
  uint32_t links = 0;  // names the target has (hard links); 0 when unknown
  // The name itself: a symbolic link, a junction or another reparse point.
  bool isLink = false;
  // The link's own owner (along a chain of links, the first whose owner is
  // neither a machine account nor the target's); for a name that is no link,
  // empty.
  fileOwner linkOwner;
};
// Status following links, from the name's own status and, for a link, its
// target's: what the name is (isLink, linkOwner) and what it leads to.
error statFile(const std::string& path, fileInfo& info);

// The most readWholeFile takes unless told otherwise: far above any file the
// programs keep (state.json holds some hundred bytes per alert file), far
// below what would exhaust an endpoint's memory.
inline constexpr int64_t kWholeFileLimit = int64_t(64) << 20;
// Whole file into out; on failure out is left empty. Only a regular file is
// read, and its open never waits: a FIFO, a device or a folder is an error
// at once (with *regular set false, when given, so a caller can tell it from
// a read that failed), and so is a file of more than limit bytes (also one
// that grows past it while being read).
error readWholeFile(const std::string& path, std::string& out, int64_t limit = kWholeFileLimit,
                    bool* regular = nullptr);
// Reads at most limit bytes from offset, opened read-only and shared so that
// other processes keep reading and writing the file meanwhile. `padding`
// extra zero bytes are reserved past the data (for in-place parsing). With
// id, the identity of the file that was read is stored there when the open
// handle gives it; the sensor may rename or delete the file meanwhile.
error readAt(const std::string& path, int64_t offset, int64_t limit, std::string& out,
             size_t padding = 0, fileId* id = nullptr);

// Creates the folder with every missing parent; existing folders are fine.
error makeDirs(const std::string& path, unsigned mode);
// Creates or truncates the file with the given permission bits from the first
// byte (whatever the umask), writes the bytes and flushes them to disk. When
// writing or flushing fails the file is removed: nothing short is left behind.
error writeFileSync(const std::string& path, std::string_view bytes, unsigned mode);
// Renames over an existing file and makes the rename durable (folder flush).
error renameReplace(const std::string& from, const std::string& to);
// Appends bytes in one write to a file opened for appending (created with mode).
error appendFile(const std::string& path, std::string_view bytes, unsigned mode);
error setMode(const std::string& path, unsigned mode);
// Lets only the machine's administrators in: on Windows SYSTEM becomes the
// owner and the access list a protected one of SYSTEM and Administrators that
// every file and folder created inside inherits; on POSIX the running user
// becomes the owner, alone let in (mode 0700). The folder must exist. A
// folder that is a link (a symbolic link, a junction, any reparse point) is
// refused, never followed: whoever made the folder before could otherwise
// point it anywhere.
error restrictFolder(const std::string& path);
// The same for a file: owner SYSTEM (POSIX: the running user, mode 0600) and
// the protected list of SYSTEM and Administrators. A link, anything but a
// regular file, and a file with more than one name (a hard link) are refused.
error restrictFile(const std::string& path);
// True only when the system says nothing is at the path (a link that points
// nowhere is something); false when it is there or the look-up failed.
bool pathAbsent(const std::string& path);
// Sets the permission bits (the read-only attribute on Windows) of the entry
// the path names, never of what a link there points to: a symbolic link or
// other reparse point is not followed. POSIX cannot change a link's own bits,
// so a link is left as it is and the result is an error.
error setEntryMode(const std::string& path, unsigned mode);
// Plain rename within one file system (never a copy).
error renameFile(const std::string& from, const std::string& to);

// The path made absolute against the working folder and cleaned lexically.
std::string absolutePath(const std::string& path);
// The absolute path of a folder or file with every link on the way resolved;
// while it does not exist, its nearest existing folder resolved and the rest
// cleaned lexically.
std::string resolvedPath(const std::string& path);
// The absolute path of the folder entry a path names: the folders above it
// resolved as by resolvedPath, its last element taken as it is, so that a
// link there is the link itself. This is what a rename of the path moves.
std::string entryPath(const std::string& path);
// True when path is folder or lies inside it, both absolute and in the forms
// above, compared as the file system compares names (letter case aside on
// Windows).
bool pathWithin(std::string_view path, std::string_view folder);

// Names in a folder (without "." and ".."), unsorted.
error listDir(const std::string& path, std::vector<std::string>& names);

// The local address of a UDP socket connected to host:port (no packet is
// sent; connecting only fixes the route). Dotted IPv4 or compressed IPv6.
error udpLocalAddress(const std::string& host, const std::string& port, std::string& ip);

// Fills buf with cryptographically random bytes.
void randomBytes(unsigned char* buf, size_t n);

// The program's arguments as UTF-8, the program name first.
std::vector<std::string> commandLine(int argc, char** argv);

// Writes all bytes to standard output / standard error in one write.
void writeStdout(std::string_view s);
void writeStderr(std::string_view s);

}  // namespace de::platform
