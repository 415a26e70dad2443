// Lexical path work, the same on every platform: what differs (the
// separator, which characters separate, the volume prefix) comes from the
// platform's half.
#include <algorithm>
#include <vector>

#include "agent/platform/platform.h"

namespace de::platform {

std::string pathClean(std::string_view path) {
  size_t vol = volumeLength(path);
  std::string out(path.substr(0, vol));
  std::replace(out.begin(), out.end(), '/', kSeparator);
  std::string_view rest = path.substr(vol);
  if (rest.empty()) {
    // A drive alone is relative to that drive's current folder.
    if (vol > 0 && out.size() == 2) out += '.';
    if (out.empty()) out = ".";
    return out;
  }
  bool rooted = isSeparator(rest[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) i++;
    size_t j = i;
    while (j < rest.size() && !isSeparator(rest[j])) j++;
    std::string_view el = rest.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  if (rooted) out += kSeparator;
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += kSeparator;
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string pathJoin(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return pathClean(name);
  if (name.empty()) return pathClean(dir);
  std::string joined(dir);
  joined += kSeparator;
  joined.append(name);
  return pathClean(joined);
}

}  // namespace de::platform
