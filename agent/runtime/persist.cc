// keys.json and state.json: loaded once at start, rewritten whole (atomically)
// whenever the table changes.
#include <algorithm>
#include <vector>

#include "agent/json/value.h"
#include "agent/json/writer.h"
#include "agent/platform/platform.h"
#include "agent/runtime/agent.h"
#include "agent/runtime/files.h"

namespace de {

std::string keysPath(const agent& a) {
  return platform::pathJoin(a.cfg.State, "keys.json");
}

std::string statePath(const agent& a) {
  return a.cfg.State + platform::kSeparator + "state.json";
}

namespace {

template <class Map>
std::vector<const typename Map::value_type*> sortedEntries(const Map& m) {
  std::vector<const typename Map::value_type*> v;
  v.reserve(m.size());
  for (const auto& e : m) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](auto* x, auto* y) { return x->first < y->first; });
  return v;
}

// The whole text is validated before anything is stored.
bool parseObject(std::string_view text, json::document& doc) {
  return doc.parse(text) && doc.root().isObject();
}

std::string fileText(const std::string& path) {
  std::string text;
  platform::readWholeFile(path, text);
  return text;
}

}  // namespace

std::string encodeKeys(const agent& a) {
  std::string out;
  json::objectWriter w(out);
  for (auto* e : sortedEntries(a.keys)) {
    std::string& o = w.key(e->first);
    if (!e->second) {
      json::writeNull(o);
      continue;
    }
    const key& k = *e->second;
    json::objectWriter kw(o);
    kw.str("key_id", k.KeyID);
    kw.str("secret", k.Secret);
    kw.number("expires", k.Expires);
    kw.str("agent_id", k.AgentID);
    kw.close();
  }
  w.close();
  return out;
}

std::string encodeState(const agent& a) {
  std::string out;
  json::objectWriter w(out);
  for (auto* src : sortedEntries(a.state)) {
    json::objectWriter fw(w.key(src->first));
    for (auto* f : sortedEntries(src->second)) {
      std::string& o = fw.key(f->first);
      if (!f->second) {
        json::writeNull(o);
        continue;
      }
      json::objectWriter rw(o);
      rw.integer("off", f->second->Off);
      rw.str("sig", f->second->Sig);
      rw.close();
    }
    fw.close();
  }
  w.close();
  return out;
}

void loadKeys(agent& a) {
  decodeKeys(a, fileText(keysPath(a)));
}
void loadState(agent& a) {
  decodeState(a, fileText(statePath(a)));
}

void decodeKeys(agent& a, std::string_view text) {
  json::document doc;
  if (!parseObject(text, doc)) return;
  json::value root = doc.root();
  for (size_t i = 0; i < root.size(); i++) {
    json::value v = root.at(i);
    std::shared_ptr<key>& slot = a.keys[std::string(root.keyAt(i))];
    slot.reset();
    // Null is no key; a value of another type fills nothing, which leaves an
    // empty key record (one the server refuses, after which enrollment runs).
    if (v.isNull()) continue;
    auto k = std::make_shared<key>();
    slot = k;
    if (!v.isObject()) continue;
    json::decoder d;
    d.text(v, "key_id", k->KeyID);
    d.text(v, "secret", k->Secret);
    d.number(v, "expires", k->Expires);
    d.text(v, "agent_id", k->AgentID);
  }
}

void decodeState(agent& a, std::string_view text) {
  json::document doc;
  if (!parseObject(text, doc)) return;
  json::value root = doc.root();
  for (size_t i = 0; i < root.size(); i++) {
    json::value files = root.at(i);
    fileTable& table = a.state[std::string(root.keyAt(i))];
    table.clear();
    for (size_t j = 0; j < files.size() && files.isObject(); j++) {
      json::value rec = files.at(j);
      std::shared_ptr<fstate>& slot = table[std::string(files.keyAt(j))];
      slot.reset();
      if (rec.isNull()) continue;
      auto fs = std::make_shared<fstate>();
      slot = fs;
      if (!rec.isObject()) continue;
      json::decoder d;
      d.integer(rec, "off", fs->Off);
      d.text(rec, "sig", fs->Sig);
    }
  }
}

void saveKeys(const agent& a) {
  writeJSON(keysPath(a), encodeKeys(a));
}
void saveState(const agent& a) {
  writeJSON(statePath(a), encodeState(a));
}

}  // namespace de
