// Following a file by what it is, not only by its name.
//
// Sensors rotate their alert files: they rename them (out of the glob, or
// along a numbered chain the glob still matches), copy them and truncate the
// original, or put a new file in their place. Before a pass reads anything,
// each record whose bytes are no longer at its path is matched with the file
// of the same folder that now carries them: a path the glob lists then goes
// on from the record's offset instead of from 0, and a file the glob does not
// list is read to its end under its new name, then let go.
//
// A file is known again by its head signature, a length no shorter than the
// offset, the hash of the bytes just before the offset and, where the
// platform gives it, its identity. A wrong match would skip or repeat another
// file's lines, which is worse than missing one: when two files could be it,
// or nothing but the head speaks for one, the record goes the way it always
// went (its path read from 0, the record pruned once its path is gone).
//
// Nothing here runs on a pass in which no record lost its file: the search,
// and the one listing of a folder it may need, happen only then.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collection/read_state.h"
#include "agent/platform/platform.h"

namespace de::collection {

// A file as one pass sees it.
struct seenFile {
  std::string path;
  int64_t size = 0;
  std::string sig;      // head signature over min(size, 256) bytes
  platform::fileId id;  // from the status on POSIX, from the head read on Windows
};

// Status and head of a path; false when it has no status or is a folder.
bool lookAt(const std::string& path, seenFile& out);

// How the file now at a record's path stands to the record.
enum class atPath {
  same,    // the record goes on from its offset
  reread,  // read again from 0, and nothing to look for elsewhere: a file
           // under 256 bytes that grew, or one seen with nothing read yet
  away,    // the record's bytes left: renamed, truncated or replaced
};
atPath compare(const fstate& rec, const seenFile& now);

// Remembers the bytes just before the record's offset, end pointing just
// past them in memory, at most avail of them there.
void rememberTail(fstate& rec, const char* end, size_t avail);

// A file seen under two listed paths was renamed while the pass looked at
// the folder (a numbered chain moves each file to the name looked at next),
// or is linked under both: read under both, it would be sent twice. It stays
// listed only under the path looked at last (listed is in the order it was
// looked at), where it was last seen; followMoves then carries a record the
// other paths held for it there.
void dropTwins(std::vector<seenFile>& listed);

// Settles the records whose files moved, before the pass reads: records are
// moved to the listed path that now holds their file, and records found
// under a name the glob does not list are added for the pass to read. listed
// is what the glob gave (sorted); the result is the other files the pass
// reads, first: departed files and records left outside the glob with
// unread bytes. changed is set when the table changed in a way state.json
// should keep.
std::vector<seenFile> followMoves(fileTable& files, const std::vector<seenFile>& listed,
                                  bool& changed);

}  // namespace de::collection
