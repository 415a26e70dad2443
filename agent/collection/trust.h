// Which files the agent may read on an alert folder's behalf.
//
// The agent runs as root or SYSTEM and reads whatever the glob names; the
// folder may let other accounts create names in it. A name that is a link
// could then lead the agent to a file its maker may not read (its lines sent
// to the server as alerts), and a copy made by another account could pass
// for a rotated alert file. Both questions are answered from one status of
// the name (platform::statFile), with no further call.
#pragma once

#include <string>

#include "agent/common/error.h"
#include "agent/platform/platform.h"

namespace de::collection {

// Whether the name may be opened: a name that is no link, or a link (a
// symbolic link, a junction, any reparse point) that cannot lift anyone's
// rights: owned by the machine's own accounts (root, SYSTEM,
// Administrators) or by the owner of what it leads to, as a sensor's own
// "latest" link is. Any other link is refused with a text that names it.
error mayFollow(const std::string& path, const platform::fileInfo& info);

// Whether a file the move search found may carry on the record's file: a
// regular file, not a link, owned by the account that owns the record's
// file. One the glob does not list must also be that very file (the same
// identity), or a file with no other name (a copy): a hard link to another
// file of that owner would otherwise carry that file's bytes out. Content
// alone never makes another account's file the continuation; the search
// checks the content of what passes here. When the record's owner is not
// known (a record reloaded after a restart), only a file of the machine's
// own accounts qualifies.
bool mayContinue(const platform::fileInfo& recordFile, const platform::fileInfo& candidate,
                 bool listedByGlob);

}  // namespace de::collection
