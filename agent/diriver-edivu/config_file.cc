#include "agent/diriver-edivu/config_file.h"

#include "agent/json/value.h"
#include "agent/platform/platform.h"

namespace de {
namespace {

void decodeSource(json::decoder& d, json::value obj, sourceCfg& s) {
  d.text(obj, "vendor", s.Vendor);
  d.text(obj, "path", s.Path);
  d.text(obj, "token", s.Token);
  d.text(obj, "start", s.Start);
  json::value match = d.object(obj, "match");
  if (match.isObject()) {
    matchCfg m;
    d.text(match, "field", m.Field);
    d.text(match, "regex", m.Regex);
    s.Match = std::move(m);
  }
}

}  // namespace

bool decodeConfig(std::string_view text, config& cfg) {
  json::document doc;
  if (!doc.parse(text)) return false;
  json::value root = doc.root();
  if (root.isNull()) return true;
  if (!root.isObject()) return false;

  json::decoder d;
  d.text(root, "server", cfg.Server);
  d.number(root, "interval", cfg.Interval);
  d.number(root, "poll", cfg.Poll);
  d.flag(root, "insecure", cfg.Insecure);
  d.flag(root, "enforce", cfg.Enforce);
  d.text(root, "state", cfg.State);
  json::value sources = d.array(root, "sources");
  if (sources.isArray()) {
    cfg.Sources.clear();
    cfg.Sources.reserve(sources.size());
    for (size_t i = 0; i < sources.size(); i++) {
      json::value elem = sources.at(i);
      sourceCfg& s = cfg.Sources.emplace_back();
      // A null element is a source with every field empty.
      if (elem.isObject()) {
        decodeSource(d, elem, s);
      } else if (!elem.isNull()) {
        d.failed = true;
      }
    }
  }
  return !d.failed;
}

error loadConfigFile(const std::string& path, config& cfg) {
  std::string text;
  if (error err = platform::readWholeFile(path, text)) {
    return error::of("não consegui ler o config: " + err.message);
  }
  if (!decodeConfig(text, cfg)) return error::of("config JSON inválido");
  return {};
}

}  // namespace de
