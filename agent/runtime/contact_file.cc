#include "agent/runtime/contact_file.h"

#include "agent/io/files.h"
#include "agent/json/writer.h"
#include "agent/platform/platform.h"

namespace de::runtime {

namespace {

constexpr auto kQuietWrite = std::chrono::minutes(1);

}  // namespace

contactFile openContactFile(const std::string& stateDir, const std::vector<std::string>& keys) {
  contactFile f;
  f.path = platform::pathJoin(stateDir, "contact.json");
  for (const std::string& k : keys) f.sources[k];
  return f;
}

void noteUpload(contactFile& f, const std::string& key, const error& err, double now) {
  sourceContact& s = f.sources[key];
  if (err.ok()) {
    s.ok = now;
    s.latest = outcome::ok;
    return;
  }
  s.failed = now;
  s.error = err.message;
  s.latest = outcome::failing;
}

void noteReadFailure(contactFile& f, const std::string& key, const std::string& text, double now) {
  sourceContact& s = f.sources[key];
  s.failed = now;
  s.error = text;
  s.latest = outcome::failing;
}

contactShape shapeOf(const contactFile& f) {
  contactShape shape;
  const protocol::contactLog& o = *f.overall;
  shape.overall = !o.any ? outcome::none : o.failing ? outcome::failing : outcome::ok;
  for (const auto& [key, s] : f.sources) shape.sources[key] = {s.latest, s.error};
  return shape;
}

std::string encodeContact(const contactFile& f, const contactHeader& h, double written) {
  const protocol::contactLog& o = *f.overall;
  std::string out;
  json::objectWriter w(out);
  w.str("error", o.error);
  w.number("failed", o.failed);
  // Whole seconds cannot order a failure and a success of the same second:
  // the flag says which came last.
  w.flag("failing", o.any && o.failing);
  w.number("interval", h.interval);
  w.number("ok", o.ok);
  w.integer("pid", h.pid);
  json::objectWriter sw(w.key("sources"));
  // A std::map walks its keys in byte order already.
  for (const auto& [key, s] : f.sources) {
    json::objectWriter one(sw.key(key));
    one.str("error", s.error);
    one.number("failed", s.failed);
    one.flag("failing", s.latest == outcome::failing);
    one.number("ok", s.ok);
    one.close();
  }
  sw.close();
  w.number("started", h.started);
  w.number("written", written);
  w.close();
  return out;
}

bool contactDue(const contactFile& f, std::chrono::steady_clock::time_point now) {
  if (!f.writtenAt || now - *f.writtenAt >= kQuietWrite) return true;
  return !(shapeOf(f) == f.shown);
}

void recordContact(contactFile& f, const contactHeader& h, double written,
                   std::chrono::steady_clock::time_point now) {
  // A record that was never opened for a state folder has nowhere to go.
  if (f.path.empty() || !contactDue(f, now)) return;
  if (!writeJSON(f.path, encodeContact(f, h, written)).ok()) return;
  f.shown = shapeOf(f);
  f.writtenAt = now;
}

}  // namespace de::runtime
