// The service's log file, logs\agent.log in the state folder: what the agent
// prints and the service host's own lines, written as whole lines of UTF-8
// and rotated by size.
//
// The agent's output arrives from a pipe in pieces that split lines anywhere;
// lineSplitter keeps the unfinished end until its line feed comes, so that a
// line is never torn across two writes, nor across a rotation, and the
// host's own lines never land inside one of the agent's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/common/error.h"

namespace de::service {

inline constexpr int64_t kLogMaxBytes = 10 * 1024 * 1024;
inline constexpr int kLogFilesKept = 5;
// A line longer than this is written in pieces of at most this size, each
// ended by a line feed and cut before a character, never inside one: the
// host's memory stays bounded whatever the agent prints.
inline constexpr size_t kLongestLine = 64 * 1024;

struct rotatingLog {
  std::string path;                 // the live file; older ones are path.1 (newest) to path.N
  int64_t maxBytes = kLogMaxBytes;  // a write that would take the live file past this rotates first
  int filesKept = kLogFilesKept;    // the live file and the older ones together
  int64_t size = -1;                // bytes in the live file; -1 until looked up
  bool closed = false;              // nothing is written (its folder failed the host's checks)
};

// Appends whole lines (text ending in a line feed) in one write. When the
// live file would grow past maxBytes it is first renamed to path.rotating,
// the older ones move up by one (only as far as the first missing one; the
// oldest beyond filesKept is replaced) and path.rotating becomes path.1. A
// live file that cannot be renamed (held open by a program that forbids it)
// leaves every file as it is and keeps growing: the lines are kept and the
// rotation is tried again at the next write.
error appendLines(rotatingLog& log, std::string_view lines);
// The name the live file has while a rotation moves it.
std::string rotatingPath(const rotatingLog& log);

// One of the host's own lines: local time as the agent's log writes it, a
// space, the message and a line feed.
std::string stampedLine(std::string_view message);

struct lineSplitter {
  std::string partial;  // the end of the output after its last line feed
};

// Takes the next piece of output and returns the whole lines it completes,
// each one ending in a line feed and valid UTF-8 (a byte that is not part of
// valid UTF-8 becomes U+FFFD).
std::string takeLines(lineSplitter& split, std::string_view piece);
// At the end of the output: the unfinished last line with a line feed added,
// or "" when there is none.
std::string takeRest(lineSplitter& split);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view s);

}  // namespace de::service
