// Arbitrary bytes as a configuration file: decoding must never crash, and
// completing a decoded file with the options must leave a usable record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "agent/diriver-edivu/config_complete.h"
#include "agent/diriver-edivu/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  de::config cfg;
  if (!de::decodeConfig(text, cfg)) return 0;
  for (const auto& s : cfg.Sources) {
    if (s.re) std::abort();  // compiled only when the record is completed
    (void)de::sourceKey(s);
  }
  de::options opts;
  opts.state = "/state";
  cfg = de::completeConfig(std::move(cfg), opts);
  if (cfg.State.empty()) std::abort();
  if (!cfg.Server.empty() && cfg.Server.back() == '/') std::abort();
  return 0;
}
