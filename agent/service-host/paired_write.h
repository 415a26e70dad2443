// Puts a few files of the state folder in place together, so that a reader
// (the service host, the agent) sees the earlier set or the new one, never
// one file new and another old.
//
// Every file is first written whole to a temporary file beside it
// ("<path>.tmp", restricted to SYSTEM and Administrators from its first
// byte); a failure there removes the temporary files and changes nothing.
// Then each is renamed over its target in the order given. When a rename
// fails, the files renamed before it get their earlier content back (or are
// removed when there was none), and the error says so; should that putting
// back fail too, the error names what is left. List last the file whose
// change decides what runs (service.conf): if everything else fails, that one
// is still as it was.
#pragma once

#include <string>
#include <vector>

#include "agent/common/error.h"

namespace de::service {

struct pendingFile {
  std::string path;
  std::string bytes;
};

error writeTogether(const std::vector<pendingFile>& files);

}  // namespace de::service
