// Glob patterns on arbitrary input: matching one element never crashes,
// literal patterns match only themselves, and expanding a pattern under a
// small fixed tree yields only existing paths under it.
//
// Input: the pattern, a zero byte, then a name to match it against.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/collection/glob.h"
#include "agent/platform/platform.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& tree() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/de-glob-fuzz-XXXXXX";
    std::string r = ::mkdtemp(tmpl);
    for (const char* d : {"/a", "/a/b", "/B", "/a/b/c"}) ::mkdir((r + d).c_str(), 0755);
    for (const char* f : {"/x.json", "/a/y.json", "/a/b/z.log", "/B/w", "/a/b/c/[1]"})
      std::ofstream(r + f) << "1\n";
    return r;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t zero = in.find('\0');
  std::string pat = in.substr(0, zero);
  std::string name = zero == std::string::npos ? pat : in.substr(zero + 1);

  bool m = de::collection::matchElement(pat, name);
  if (!de::collection::validGlob(pat)) check(!m);
  bool sep = false;
  for (char c : name) sep = sep || de::platform::isSeparator(c);
  if (sep) check(!m);
  if (!de::collection::hasWildcard(pat) && !sep) check(m == (pat == name));
  if (!sep && de::collection::validGlob(pat)) {
    check(de::collection::matchElement("*", name));
    check(de::collection::matchElement(pat + "*", name) || !m);
    check(de::collection::matchElement("*" + pat, name) || !m);
  }

  // ".." would walk out of the tree into the whole file system.
  if (pat.size() <= 64 && pat.find("..") == std::string::npos) {
    const std::string& root = tree();
    for (const std::string& p : de::collection::expandGlob(root + "/" + pat)) {
      de::platform::fileInfo info;
      check(de::platform::statFile(p, info).ok());
      check(p.compare(0, root.size(), root) == 0);
    }
  }
  return 0;
}
