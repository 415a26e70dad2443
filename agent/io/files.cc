#include "agent/io/files.h"

#include "agent/common/text.h"
#include "agent/platform/platform.h"

namespace de {

std::string readFile(const std::string& path) {
  std::string body;
  if (!platform::readWholeFile(path, body).ok()) return "";
  return std::string(trimSpace(body));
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
