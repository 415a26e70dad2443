#include "agent/protocol/health.h"

#include "agent/collection/glob.h"
#include "agent/json/writer.h"
#include "agent/platform/platform.h"

namespace de {

namespace {

constexpr double kHealthEvery = 60;

// Sum of unread bytes and the newest modification time over the matches.
struct backlog {
  int64_t behind = 0;
  int64_t newest = 0;
};

backlog measure(const agent& a, const std::string& srcKey, const std::vector<std::string>& paths) {
  backlog b;
  const fileTable* files = nullptr;
  if (auto it = a.state.find(srcKey); it != a.state.end()) files = &it->second;
  for (const std::string& p : paths) {
    platform::fileInfo fi;
    if (platform::statFile(p, fi) || fi.isDir) continue;
    if (fi.mtime > b.newest) b.newest = fi.mtime;
    int64_t off = 0;
    if (files) {
      if (auto f = files->find(p); f != files->end() && f->second) off = f->second->Off;
    }
    // A file shorter than its offset was truncated or replaced: nothing is
    // owed from it until the tail notices.
    if (fi.size > off) b.behind += fi.size - off;
  }
  return b;
}

template <class Map>
auto lookup(const Map& m, const std::string& k) -> typename Map::mapped_type {
  auto it = m.find(k);
  return it == m.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

std::optional<std::string> health(agent& a, const sourceCfg& src, double now) {
  std::string srcKey = sourceKey(src);
  // A clock set back counts as "too soon" until it passes the last report
  // again by a minute.
  if (now - lookup(a.hsent, srcKey) < kHealthEvery) return std::nullopt;
  a.hsent[srcKey] = now;

  std::vector<std::string> paths = expandGlob(src.Path);
  backlog b = measure(a, srcKey, paths);
  double lastData = lookup(a.lastData, srcKey);
  std::string lastErr = lookup(a.lastErr, srcKey);

  std::string out;
  out.reserve(256 + src.Path.size() + lastErr.size());
  json::objectWriter h(out);
  {
    json::objectWriter ag(h.key("agent"));
    ag.number("interval", a.cfg.Interval);
    ag.integer("rss_bytes", 0);
    ag.number("started", a.started);
    ag.close();
  }
  h.number("clock", now);
  std::string& arr = h.key("sources");
  arr += '[';
  {
    json::objectWriter s(arr);
    s.integer("behind_bytes", b.behind);
    if (!lastErr.empty()) s.str("error", lastErr);
    s.integer("files", static_cast<int64_t>(paths.size()));
    if (lastData > 0) s.number("last_data", lastData);
    if (b.newest > 0) s.number("newest_mtime", double(b.newest));
    s.str("path", src.Path);
    s.str("vendor", src.Vendor);
    s.close();
  }
  arr += ']';
  h.close();
  return out;
}

std::optional<std::string> health(agent& a, const sourceCfg& src) {
  return health(a, src, unixNow());
}

}  // namespace de
