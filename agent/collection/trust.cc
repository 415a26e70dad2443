#include "agent/collection/trust.h"

namespace de::collection {

namespace {

std::string ownerText(const platform::fileOwner& o) {
  return o.known() ? o.name : "unknown";
}

}  // namespace

error mayFollow(const std::string& path, const platform::fileInfo& info) {
  if (!info.isLink) return {};
  if (info.linkOwner.trusted || info.linkOwner == info.owner) return {};
  return error::of(path + " is a link owned by " + ownerText(info.linkOwner) +
                   ", and what it leads to by " + ownerText(info.owner) + "; not followed");
}

bool mayContinue(const platform::fileInfo& recordFile, const platform::fileInfo& candidate,
                 bool listedByGlob) {
  if (!candidate.regular || candidate.isLink) return false;
  const bool sameOwner =
      recordFile.owner.known() ? candidate.owner == recordFile.owner : candidate.owner.trusted;
  if (!sameOwner) return false;
  if (listedByGlob) return true;
  // Outside the glob a second name of some other file (a hard link) would
  // carry that file's bytes out; a copy is a file of one name. Where the
  // count is unknown only the identity speaks.
  if (recordFile.id.known() && candidate.id == recordFile.id) return true;
  return candidate.links == 1;
}

}  // namespace de::collection
