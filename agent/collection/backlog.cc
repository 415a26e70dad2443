#include "agent/collection/backlog.h"

#include "agent/collection/glob.h"
#include "agent/platform/platform.h"

namespace de::collection {

backlog measureBacklog(const readState& reads, const sourceCfg& src) {
  std::vector<std::string> paths = expandGlob(src.Path);
  backlog b;
  b.files = static_cast<int64_t>(paths.size());
  const fileTable* files = nullptr;
  if (auto it = reads.state.find(sourceKey(src)); it != reads.state.end()) files = &it->second;
  for (const std::string& p : paths) {
    platform::fileInfo fi;
    if (!platform::statFile(p, fi).ok() || fi.isDir) continue;
    if (fi.mtime > b.newest) b.newest = fi.mtime;
    int64_t off = 0;
    if (files) {
      if (auto f = files->find(p); f != files->end() && f->second) off = f->second->Off;
    }
    // A file shorter than its offset was truncated or replaced: nothing is
    // owed from it until the tail notices.
    if (fi.size > off) b.behind += fi.size - off;
  }
  return b;
}

}  // namespace de::collection
