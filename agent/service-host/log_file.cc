#include "agent/service-host/log_file.h"

#include <ctime>

#include "agent/io/log.h"
#include "agent/platform/platform.h"

namespace de::service {
namespace {

// The length of the valid UTF-8 sequence that starts s[i], or 0.
size_t sequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

bool exists(const std::string& path) {
  platform::fileInfo info;
  return platform::statFile(path, info).ok();
}

std::string older(const rotatingLog& log, int k) {
  return log.path + "." + std::to_string(k);
}

void rotate(rotatingLog& log) {
  if (log.filesKept <= 1) {
    if (platform::renameReplace(log.path, log.path + ".old").ok()) log.size = 0;
    return;
  }
  // The live file moves aside first: when another program holds it open the
  // rename fails here, before any older file has moved, so repeated tries
  // never push the older files out one by one.
  std::string moving = rotatingPath(log);
  if (!platform::renameReplace(log.path, moving).ok()) return;
  // Room at .1: the older files move up only as far as the first gap, so a
  // gap left by an earlier failure is filled instead of the oldest dropped.
  int gap = 1;
  while (gap < log.filesKept - 1 && exists(older(log, gap))) gap++;
  for (int k = gap; k >= 2; k--) {
    platform::renameReplace(older(log, k - 1), older(log, k)).ignore();  // the next one says
  }
  if (platform::renameReplace(moving, older(log, 1)).ok()) {
    log.size = 0;
  } else {
    // Back where it was: the lines stay in the live file.
    platform::renameReplace(moving, log.path).ignore();
  }
}

// Where the text may be cut at kLongestLine: before the character that holds
// the byte at the limit when that character goes past it (or has not
// arrived whole yet), else at the limit.
size_t cutPoint(std::string_view s) {
  size_t lead = kLongestLine - 1;
  for (int back = 0; back < 3 && lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80;
       back++) {
    lead--;
  }
  unsigned char c = static_cast<unsigned char>(s[lead]);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (lead > 0 && lead + n > kLongestLine) return lead;
  return kLongestLine;
}

}  // namespace

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = sequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

error appendLines(rotatingLog& log, std::string_view lines) {
  if (log.closed) return error::of(log.path + ": closed; not written");
  if (lines.empty()) return {};
  if (log.size < 0) {
    platform::fileInfo info;
    log.size = platform::statFile(log.path, info).ok() ? info.size : 0;
  }
  if (log.size > 0 && log.size + static_cast<int64_t>(lines.size()) > log.maxBytes) rotate(log);
  if (error e = platform::appendFile(log.path, lines, 0644); !e.ok()) return e;
  log.size += static_cast<int64_t>(lines.size());
  return {};
}

std::string stampedLine(std::string_view message) {
  std::string line = localStamp(time(nullptr));
  line += ' ';
  line.append(message);
  line += '\n';
  return line;
}

std::string rotatingPath(const rotatingLog& log) {
  return log.path + ".rotating";
}

std::string takeLines(lineSplitter& split, std::string_view piece) {
  std::string whole;
  while (!piece.empty()) {
    size_t nl = piece.find('\n');
    std::string_view upTo = nl == std::string_view::npos ? piece : piece.substr(0, nl + 1);
    piece.remove_prefix(upTo.size());
    split.partial.append(upTo);
    bool ended = split.partial.back() == '\n';
    // A line past the limit is written in pieces, its end included, and an
    // unfinished one as soon as it reaches the limit.
    for (;;) {
      size_t body = split.partial.size() - (ended ? 1 : 0);
      if (body < kLongestLine || (ended && body == kLongestLine)) break;
      size_t cut = cutPoint(split.partial);
      whole += validUtf8(std::string_view(split.partial).substr(0, cut));
      whole += '\n';
      split.partial.erase(0, cut);
    }
    if (ended) {
      whole += validUtf8(split.partial);
      split.partial.clear();
    }
  }
  return whole;
}

std::string takeRest(lineSplitter& split) {
  if (split.partial.empty()) return "";
  std::string rest = validUtf8(split.partial);
  rest += '\n';
  split.partial.clear();
  return rest;
}

}  // namespace de::service
