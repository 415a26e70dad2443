// The status command reads the service's log, which holds whatever the agent
// printed: any bytes there must give a verdict and two outputs, the JSON one
// well-formed and the text one valid UTF-8 without a control byte but its
// line feeds (a forged line must not reach the administrator's terminal).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/json/value.h"
#include "agent/service-host/log_file.h"
#include "agent/service-host/status_log.h"
#include "agent/service-host/status_render.h"
#include "agent/service-host/status_verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A fixed "now" near the seeds' stamps, so that their windows are met.
  constexpr int64_t kNow = 1797562100;
  de::service::lineTime(text);
  de::service::statusReport r;
  r.now = kNow;
  // Odd sizes read as a relay's log.
  r.relay = size % 2 == 1;
  r.mode = r.relay ? "relay" : "agent";
  de::service::scanLogText(text, kNow, r.log);
  // The same bytes once more, as an older rotated file: what the newer
  // file said must hold.
  de::service::logFacts before = r.log;
  de::service::scanLogText(text, kNow, r.log);
  if (r.log.restartsLastHour < before.restartsLastHour) abort();
  if (r.log.lastExit.at != before.lastExit.at) abort();
  de::service::judgeStatus(r);
  if (!r.relay && r.verdict == 0) abort();  // no contact.json: never healthy
  std::string out = de::service::renderStatusText(r);
  if (de::service::validUtf8(out) != out) abort();
  for (unsigned char c : out) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) abort();
  }
  de::json::document doc;
  if (!doc.parse(de::service::renderStatusJson(r)) || !doc.root().isObject()) abort();
  return 0;
}
