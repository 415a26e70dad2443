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
// or nothing but the head speaks for a file the glob lists, the record goes
// the way it always went (the file at its path read from 0, the record
// pruned once its path is gone). A record that moved is not left behind at
// its old path, and one whose search found nothing is settled at once (read
// from 0 at its path, or dropped), so no record is ever searched for twice.
//
// Nothing here lists a folder on a pass in which no record lost its file,
// and then each folder at most once, with one status per entry.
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
  std::string sig;          // head signature over min(size, 256) bytes
  platform::fileId id;      // from the status, or from the head read where it gives none
  platform::fileInfo info;  // the status: link, owner, kind
};

// Status and head of a path; false when it has no status, is a folder, or is
// a link that may not be followed (refused then says why, and its head is
// never read).
bool lookAt(const std::string& path, seenFile& out, error* refused = nullptr);

// What a file is to a record: the one question of this file, asked of the
// file at the record's own path and of every candidate of a search alike.
struct verdict {
  enum kind {
    notIt,     // not the record's file (or its bytes left it): look elsewhere
    goesOn,    // the record's file: read on from the record's offset
    fromStart  // the record's file, read again from 0: under 256 bytes it
               // grew, which its head signature cannot tell from a rewrite
  } is = notIt;
  // How much speaks for a file away from the record's path: 1 its head alone
  // (and a line feed just before the offset), 2 the bytes before the offset
  // too, 3 its identity.
  int weight = 0;
};
// atItsPath: the file stands at the path the record is kept under, where
// the head and the length settle it as they always did.
verdict judge(const fstate& rec, const seenFile& f, bool atItsPath);

// Remembers the bytes just before the record's offset, end pointing just
// past them in memory, at most avail of them there.
void rememberTail(fstate& rec, const char* end, size_t avail);

// A file seen under two listed paths was renamed while the pass looked at
// the folder (a numbered chain moves each file to the name looked at next),
// or is linked under both: read under both, it would be sent twice. It stays
// listed only under one path: not a symbolic link where a plain name has it,
// else the path looked at last (listed is in the order it was looked at),
// where it was last seen; followMoves then carries a record the other paths
// held for it there.
void dropTwins(std::vector<seenFile>& listed);

// Settles the records whose files moved, before the pass reads: records are
// moved to the listed path that now holds their file, and records found
// under a name the glob does not list are added for the pass to read. listed
// is what the glob gave (sorted); the result is the other files the pass
// reads, first: departed files and records left outside the glob with
// unread bytes. changed is set when the table changed in a way state.json
// should keep. glob, when given, tells a record left outside it (read to its
// end, then let go) from one the glob missed for a moment (kept).
std::vector<seenFile> followMoves(fileTable& files, const std::vector<seenFile>& listed,
                                  bool& changed, std::string_view glob = {});


}  // namespace de::collection
