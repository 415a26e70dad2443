#include "agent/collection/glob.h"

#include <cstdint>

#include "agent/collection/trust.h"
#include "agent/platform/platform.h"

namespace de::collection {
namespace {

constexpr uint32_t kBadRune = 0xFFFD;

// Decodes the UTF-8 character at s[i]; a byte that does not start a valid
// sequence reads as U+FFFD of width 1, as the names on disk may hold any bytes.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
  unsigned char c = s[i];
  size_t avail = s.size() - i;
  r = kBadRune;
  if (c < 0x80) {
    r = c;
    return 1;
  }
  auto cont = [&](size_t k) { return k < avail && (uint8_t(s[i + k]) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 1;
    r = (uint32_t(c & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 1;
    uint8_t c1 = s[i + 1];
    uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return 1;
    r = (uint32_t(c & 0x0F) << 12) | (uint32_t(c1 & 0x3F) << 6) | (uint8_t(s[i + 2]) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 1;
    uint8_t c1 = s[i + 1];
    uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return 1;
    r = (uint32_t(c & 0x07) << 18) | (uint32_t(c1 & 0x3F) << 12) |
        (uint32_t(uint8_t(s[i + 2]) & 0x3F) << 6) | (uint8_t(s[i + 3]) & 0x3F);
    return 4;
  }
  return 1;
}

// One end of a class range at pat[i]: a real character that is neither '-'
// nor ']' and is followed by more of the class. Returns its width, 0 when bad.
size_t classChar(std::string_view pat, size_t i, uint32_t& r) {
  if (i >= pat.size() || pat[i] == '-' || pat[i] == ']') return 0;
  size_t w = decodeRune(pat, i, r);
  if (r == kBadRune && w == 1) return 0;
  if (i + w >= pat.size()) return 0;  // the class never closes
  return w;
}

// Walks the class that opens at pat[i] ('['). Returns the class's length in
// the pattern, 0 when malformed; `hit` tells whether character c belongs to it.
size_t scanClass(std::string_view pat, size_t i, uint32_t c, bool& hit) {
  size_t start = i++;
  bool negated = false;
  if (i < pat.size() && pat[i] == '^') {
    negated = true;
    i++;
  }
  bool in = false;
  int ranges = 0;
  for (;;) {
    if (i < pat.size() && pat[i] == ']' && ranges > 0) {
      i++;
      break;
    }
    uint32_t lo, hi;
    size_t w = classChar(pat, i, lo);
    if (w == 0) return 0;
    i += w;
    hi = lo;
    if (pat[i] == '-') {
      w = classChar(pat, i + 1, hi);
      if (w == 0) return 0;
      i += 1 + w;
    }
    if (lo <= c && c <= hi) in = true;
    ranges++;
  }
  hit = in != negated;
  return i - start;
}

bool anySeparator(std::string_view s) {
  for (char c : s)
    if (platform::isSeparator(c)) return true;
  return false;
}

// The folder part of a pattern ("dir/" of "dir/x*"), as the folder to list.
std::string_view globFolder(std::string_view dir) {
  if (dir.empty()) return ".";
  std::string_view stripped = dir.substr(0, dir.size() - 1);
  // A root ("/", "C:\") keeps its separator: without it it names another folder.
  if (stripped.empty() || stripped.back() == ':') return dir;
  return stripped;
}

// listed: the folder's name came from a wildcard, so whoever may create
// names above it chose it; a link there is entered only when the link rule
// lets it be followed, or it would lead the glob anywhere its maker likes.
void matchesIn(const std::string& dir, std::string_view elem, std::vector<std::string>& out,
               bool listed) {
  platform::fileInfo info;
  if (!platform::statFile(dir, info).ok() || !info.isDir) return;
  if (listed && !mayFollow(dir, info).ok()) return;
  std::vector<std::string> names;
  if (!platform::listDir(dir, names).ok()) return;
  for (const std::string& name : names) {
    if (matchElement(elem, name)) out.push_back(platform::pathJoin(dir, name));
  }
}

void expand(std::string_view pattern, std::vector<std::string>& out) {
  size_t cut = pattern.size();
  while (cut > 0 && !platform::isSeparator(pattern[cut - 1])) cut--;
  std::string_view elem = pattern.substr(cut);
  std::string_view dir = globFolder(pattern.substr(0, cut));
  if (!hasWildcard(dir)) {
    matchesIn(std::string(dir), elem, out, false);
    return;
  }
  if (dir.size() >= pattern.size()) return;  // no shorter folder to expand
  std::vector<std::string> folders;
  expand(dir, folders);
  for (const std::string& f : folders) matchesIn(f, elem, out, true);
}

}  // namespace

bool hasWildcard(std::string_view pattern) {
  return pattern.find_first_of("*?[") != std::string_view::npos;
}

bool validGlob(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] != '[') continue;
    bool hit;
    size_t n = scanClass(pattern, i, 0, hit);
    if (n == 0) return false;
    i += n - 1;
  }
  return true;
}

bool matchElement(std::string_view pat, std::string_view name) {
  if (!validGlob(pat) || anySeparator(name)) return false;
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size()) {
      char c = pat[p];
      if (c == '*') {
        while (p < pat.size() && pat[p] == '*') p++;
        starP = p;
        starN = n;
        continue;
      }
      uint32_t r;
      if (c == '?') {
        n += decodeRune(name, n, r);
        p++;
        continue;
      }
      if (c == '[') {
        size_t w = decodeRune(name, n, r);
        bool hit = false;
        size_t len = scanClass(pat, p, r, hit);
        if (hit) {
          p += len;
          n += w;
          continue;
        }
      } else if (c == name[n]) {
        p++;
        n++;
        continue;
      }
    }
    // Mismatch: let the last star take one more byte and try again from there.
    if (starP == std::string_view::npos) return false;
    p = starP;
    n = ++starN;
  }
  while (p < pat.size() && pat[p] == '*') p++;
  return p == pat.size();
}

std::vector<std::string> expandGlob(std::string_view pattern) {
  std::vector<std::string> out;
  if (!validGlob(pattern)) return out;
  if (!hasWildcard(pattern)) {
    platform::fileInfo info;
    if (platform::statFile(std::string(pattern), info).ok()) out.emplace_back(pattern);
    return out;
  }
  expand(pattern, out);
  return out;
}

}  // namespace de::collection
