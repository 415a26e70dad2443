// The service host copies whatever the agent prints, in whatever pieces the
// pipe delivers, and reads service.conf, which an administrator may edit:
// any bytes must give whole lines of valid UTF-8 with nothing lost but the
// invalid bytes, and a settings file either read or refused.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/service-host/host_settings.h"
#include "agent/service-host/log_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, the rest is the output.
  size_t piece = 1 + data[0] % 64;
  std::string_view out(reinterpret_cast<const char*>(data + 1), size - 1);
  de::service::lineSplitter split;
  std::string lines;
  for (size_t at = 0; at < out.size(); at += piece) {
    lines += de::service::takeLines(split, out.substr(at, piece));
  }
  lines += de::service::takeRest(split);
  if (!lines.empty() && lines.back() != '\n') abort();
  if (de::service::validUtf8(lines) != lines) abort();
  // Every line feed of the output is there; only a cut adds more.
  size_t inFeeds = 0, outFeeds = 0;
  for (char c : out) inFeeds += c == '\n';
  for (char c : lines) outFeeds += c == '\n';
  if (outFeeds < inFeeds) abort();
  if (out == de::service::validUtf8(out) && !out.empty() && out.back() == '\n' &&
      out.size() < de::service::kLongestLine && lines != out) {
    abort();
  }

  de::service::hostSettings settings;
  if (de::service::parseHostSettings(out, settings).ok()) {
    de::service::hostSettings again;
    if (settings.relay &&
        !de::service::parseHostSettings(de::service::formatHostSettings(settings), again).ok()) {
      abort();
    }
  }
  return 0;
}
