#include "agent/io/files.h"

#include "agent/common/text.h"
#include "agent/io/log.h"
#include "agent/platform/platform.h"

namespace de {

std::string readStateFile(const std::string& path, int64_t limit) {
  std::string body;
  if (error err = platform::readWholeFile(path, body, limit); !err.ok()) {
    // A missing file is the first start, not news.
    platform::fileInfo info;
    if (platform::statFile(path, info).ok()) {
      logf("[!] arquivo de estado ignorado: %v", {logSafe(err.message)});
    }
    return "";
  }
  return body;
}

std::string readFile(const std::string& path, int64_t limit) {
  return std::string(trimSpace(readStateFile(path, limit)));
}

error writeJSON(const std::string& path, std::string_view json) {
  size_t k = path.find_last_of(platform::kSeparator);
  if (k != std::string::npos && k > 0) {
    // A folder that cannot be made fails the write below with the reason.
    platform::makeDirs(path.substr(0, k), 0755).ignore();
  }
  return writeAtomic(path, json);
}

error writeAtomic(const std::string& path, std::string_view bytes) {
  // The temporary file is owner-only from its first byte: keys.json holds
  // signing secrets. Flushing it before the rename means a crash leaves
  // either the old file or the new one whole, never a torn mix; a write that
  // fails (a full disk) removes the temporary file again.
  std::string tmp = path + ".tmp";
  if (error e = platform::writeFileSync(tmp, bytes, 0600); !e.ok()) return e;
  return platform::renameReplace(tmp, path);
}

}  // namespace de
