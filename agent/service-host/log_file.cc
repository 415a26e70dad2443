#include "agent/service-host/log_file.h"

#include <ctime>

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

void rotate(rotatingLog& log) {
  // Oldest first, each rename replacing the file above it; a missing file
  // in the chain is no failure.
  for (int k = log.filesKept - 1; k >= 2; k--) {
    platform::renameReplace(log.path + "." + std::to_string(k - 1),
                            log.path + "." + std::to_string(k))
        .ignore();
  }
  std::string target = log.filesKept > 1 ? log.path + ".1" : log.path + ".old";
  if (platform::renameReplace(log.path, target).ok()) log.size = 0;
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
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(message);
  line += '\n';
  return line;
}

std::string takeLines(lineSplitter& split, std::string_view piece) {
  std::string whole;
  while (!piece.empty()) {
    size_t nl = piece.find('\n');
    std::string_view upTo = nl == std::string_view::npos ? piece : piece.substr(0, nl + 1);
    piece.remove_prefix(upTo.size());
    split.partial.append(upTo);
    if (split.partial.back() == '\n') {
      whole += validUtf8(split.partial);
      split.partial.clear();
      continue;
    }
    while (split.partial.size() >= kLongestLine) {
      // Cut before a character that would be split, where there is one.
      size_t cut = kLongestLine;
      for (int back = 0;
           back < 3 && cut > 1 && (static_cast<unsigned char>(split.partial[cut]) & 0xC0) == 0x80;
           back++) {
        cut--;
      }
      whole += validUtf8(std::string_view(split.partial).substr(0, cut));
      whole += '\n';
      split.partial.erase(0, cut);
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
