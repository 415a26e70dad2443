#include "agent/protocol/health.h"

#include "agent/json/writer.h"

namespace de::protocol {

namespace {

constexpr double kHealthEvery = 60;

}  // namespace

bool takeHealthSlot(healthSchedule& schedule, const std::string& srcKey, double now) {
  double& last = schedule.hsent[srcKey];
  if (now - last < kHealthEvery) return false;
  last = now;
  return true;
}

std::string encodeHealth(const sourceCfg& src, const healthFigures& f) {
  std::string out;
  out.reserve(256 + src.Path.size() + f.error.size());
  json::objectWriter h(out);
  {
    json::objectWriter ag(h.key("agent"));
    ag.number("interval", f.interval);
    ag.integer("rss_bytes", 0);
    ag.number("started", f.started);
    ag.close();
  }
  h.number("clock", f.clock);
  std::string& arr = h.key("sources");
  arr += '[';
  {
    json::objectWriter s(arr);
    s.integer("behind_bytes", f.behindBytes);
    if (!f.error.empty()) s.str("error", f.error);
    s.integer("files", f.files);
    if (f.lastData > 0) s.number("last_data", f.lastData);
    if (f.newestMtime > 0) s.number("newest_mtime", double(f.newestMtime));
    s.str("path", src.Path);
    s.str("vendor", src.Vendor);
    s.close();
  }
  arr += ']';
  h.close();
  return out;
}

}  // namespace de::protocol
