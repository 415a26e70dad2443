// Arbitrary command lines (arguments separated by NUL bytes) through the
// option parser and the start-up decision: it must never crash, and every
// outcome must be one the program can act on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/diriver-edivu/options.h"
#include "agent/diriver-edivu/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv = {"diriver-edivu"};
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      argv.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  argv.push_back(cur);

  de::parsedOptions p = de::parseOptions(argv, "C:\\ProgramData\\DiviDAZ");
  if (p.stop && p.status != 0 && p.status != 2) std::abort();
  if (p.stop && p.stderrText.empty()) std::abort();
  if (!p.stop && !p.stderrText.empty()) std::abort();

  // Only start-up plans that read no file: a fuzzed path could name anything.
  bool readsFile = false;
  if (!p.stop && !p.opts.relay && !p.opts.config.empty()) readsFile = true;
  if (!readsFile) {
    de::startPlan plan = de::planStart(argv, "C:\\ProgramData\\DiviDAZ");
    if (plan.mode == de::startMode::serveRelay && !plan.central.empty() && plan.central.back() == '/')
      std::abort();
    if (plan.mode == de::startMode::runAgent && plan.cfg.Sources.size() != 1) std::abort();
  }

  // Any text may be refused; the parsers only have to return.
  double v = 0;
  de::parseNumber(cur, v).ignore();
  bool b = false;
  de::parseFlag(cur, b).ignore();
  return 0;
}
