#include "agent/service-host/paired_write.h"

#include "agent/platform/platform.h"
#include "agent/platform/remove_file.h"

namespace de::service {
namespace {

std::string tempOf(const std::string& path) {
  return path + ".tmp";
}

error writeRestricted(const std::string& path, const std::string& bytes) {
  if (error e = platform::writeFileSync(path, bytes, 0600); !e.ok()) return e;
  return platform::restrictFile(path);
}

void removeTemps(const std::vector<pendingFile>& files) {
  // Clearing up after a failure that is already being reported.
  for (const pendingFile& f : files) (void)platform::removeFile(tempOf(f.path));
}

// What a target held before, for putting it back.
struct earlier {
  bool present = false;
  std::string bytes;
};

}  // namespace

error writeTogether(const std::vector<pendingFile>& files) {
  // Only a file renamed before another one fails can need putting back: the
  // last one never does.
  std::vector<earlier> before(files.size());
  for (size_t i = 0; i + 1 < files.size(); i++) {
    if (platform::pathAbsent(files[i].path)) continue;
    before[i].present = true;
    if (error e = platform::readWholeFile(files[i].path, before[i].bytes); !e.ok()) {
      return error::of(e.message + "; nothing was changed");
    }
  }
  for (const pendingFile& f : files) {
    if (error e = writeRestricted(tempOf(f.path), f.bytes); !e.ok()) {
      removeTemps(files);
      return error::of(e.message + "; nothing was changed");
    }
  }
  for (size_t i = 0; i < files.size(); i++) {
    error failed = platform::renameReplace(tempOf(files[i].path), files[i].path);
    if (failed.ok()) continue;
    std::string left;
    for (size_t j = i; j-- > 0;) {
      const std::string& path = files[j].path;
      error e = before[j].present ? writeRestricted(tempOf(path), before[j].bytes)
                                  : platform::removeFile(path);
      if (e.ok() && before[j].present) e = platform::renameReplace(tempOf(path), path);
      if (!e.ok()) left += "; " + path + " is the new one (" + e.message + ")";
    }
    removeTemps(files);
    if (left.empty()) return error::of(failed.message + "; nothing was changed");
    return error::of(failed.message + left);
  }
  return {};
}

}  // namespace de::service
