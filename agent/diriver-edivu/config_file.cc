#include "agent/diriver-edivu/config_file.h"

#include <iterator>

#include "agent/common/text.h"
#include "agent/json/value.h"
#include "agent/platform/platform.h"

namespace de {
namespace {

constexpr std::string_view kUtf8Bom = "\xef\xbb\xbf";

// The JSON type each key must have; null always fits and means "unset".
struct keyType {
  std::string_view name;
  json::kind type;
};

constexpr keyType kConfigKeys[] = {
    {"server", json::kind::string},   {"interval", json::kind::number},
    {"poll", json::kind::number},     {"insecure", json::kind::boolean},
    {"enforce", json::kind::boolean}, {"state", json::kind::string},
    {"sources", json::kind::array},
};
constexpr keyType kSourceKeys[] = {
    {"vendor", json::kind::string}, {"path", json::kind::string},  {"token", json::kind::string},
    {"start", json::kind::string},  {"match", json::kind::object},
};
constexpr keyType kMatchKeys[] = {
    {"field", json::kind::string},
    {"regex", json::kind::string},
};

bool typesFit(json::value obj, const keyType* keys, size_t nkeys);

bool elementsFit(json::value v, std::string_view name) {
  if (name == "sources") {
    for (size_t i = 0; i < v.size(); i++) {
      json::value e = v.at(i);
      if (e.isNull()) continue;
      if (!e.isObject() || !typesFit(e, kSourceKeys, std::size(kSourceKeys))) return false;
    }
  } else if (name == "match") {
    return typesFit(v, kMatchKeys, std::size(kMatchKeys));
  }
  return true;
}

// Every member is checked, not only the one that counts: a key given twice
// with the wrong type the first time still makes the file invalid.
bool typesFit(json::value obj, const keyType* keys, size_t nkeys) {
  for (size_t i = 0; i < obj.size(); i++) {
    std::string_view name = obj.keyAt(i);
    json::value v = obj.at(i);
    for (size_t k = 0; k < nkeys; k++) {
      if (!equalFold(name, keys[k].name)) continue;
      if (v.isNull()) break;
      if (v.type() != keys[k].type || !elementsFit(v, keys[k].name)) return false;
      break;
    }
  }
  return true;
}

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
  if (!typesFit(root, kConfigKeys, std::size(kConfigKeys))) return false;

  json::decoder d;
  d.text(root, "server", cfg.Server);
  d.number(root, "interval", cfg.Interval);
  // "poll" belongs to the file's format but nothing in the agent depends on
  // it: read (a mistyped one still makes the file invalid) and let go.
  double poll = 0;
  d.number(root, "poll", poll);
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
  if (error err = platform::readWholeFile(path, text); !err.ok()) {
    return error::of("não consegui ler o config: " + err.message);
  }
  // Windows PowerShell 5 (Set-Content -Encoding UTF8) and older Notepad
  // begin a UTF-8 file with a byte-order mark; one is read past. The JSON
  // itself stays strict: a second mark, or one in another encoding, is
  // invalid.
  std::string_view json = text;
  if (json.starts_with(kUtf8Bom)) json.remove_prefix(kUtf8Bom.size());
  if (!decodeConfig(json, cfg)) return error::of("config JSON inválido");
  return {};
}

}  // namespace de
