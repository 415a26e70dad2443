// A folder's entries with what the listing itself tells of each, so that a
// search over a large folder costs one status per entry at most (none on
// Windows, whose listing carries sizes and times).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/common/error.h"

namespace de::platform {

struct dirEntry {
  std::string name;
  int64_t size = 0;   // of what a link points to on POSIX; of the entry on Windows
  int64_t mtime = 0;  // whole Unix seconds
  bool isDir = false;
  bool isLink = false;  // a symbolic link, or any reparse point on Windows
};

// The entries of a folder (without "." and ".."), unsorted. An entry whose
// status cannot be read (gone while listed) is left out.
error listDirEntries(const std::string& path, std::vector<dirEntry>& entries);

}  // namespace de::platform
