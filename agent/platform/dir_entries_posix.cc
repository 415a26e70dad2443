#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "agent/platform/dir_entries.h"
#include "agent/platform/folder_listings.h"

namespace de::platform {

error listDirEntries(const std::string& path, std::vector<dirEntry>& entries) {
  folderListings++;
  entries.clear();
  DIR* d = ::opendir(path.empty() ? "." : path.c_str());
  if (!d) return error::of("open " + path + ": " + std::strerror(errno));
  const int fd = ::dirfd(d);
  while (struct dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(fd, ent->d_name, &st, 0) != 0) continue;
    dirEntry e;
    e.name = ent->d_name;
    e.size = st.st_size;
    e.mtime = st.st_mtim.tv_sec;
    e.isDir = S_ISDIR(st.st_mode);
    e.isLink = ent->d_type == DT_LNK;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat own;
      e.isLink = ::fstatat(fd, ent->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
    }
    entries.push_back(std::move(e));
  }
  ::closedir(d);
  return {};
}

}  // namespace de::platform
