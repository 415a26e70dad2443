#include "agent/collection/read_state.h"

#include "agent/io/files.h"
#include "agent/json/value.h"
#include "agent/json/writer.h"
#include "agent/platform/platform.h"

namespace de::collection {

std::string statePath(const std::string& stateDir) {
  return stateDir + platform::kSeparator + "state.json";
}

readState openReadState(const std::string& stateDir, const std::vector<sourceCfg>& sources) {
  readState reads;
  reads.path = statePath(stateDir);
  // An unreadable file is an empty state: every file is read from its start.
  decodeState(reads, readStateFile(reads.path, kStateFileLimit));
  for (const sourceCfg& s : sources) {
    std::string k = sourceKey(s);
    auto it = reads.state.find(k);
    reads.first[k] = it == reads.state.end() || it->second.empty();
  }
  return reads;
}

std::string encodeState(const readState& reads) {
  std::string out;
  json::objectWriter w(out);
  for (auto* src : json::byteOrder(reads.state)) {
    json::objectWriter fw(w.key(src->first));
    for (auto* f : json::byteOrder(src->second)) {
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

void decodeState(readState& reads, std::string_view text) {
  json::document doc;
  // The whole text is validated before anything is stored.
  if (!doc.parse(text) || !doc.root().isObject()) return;
  json::value root = doc.root();
  for (size_t i = 0; i < root.size(); i++) {
    json::value files = root.at(i);
    fileTable& table = reads.state[std::string(root.keyAt(i))];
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

error saveState(const readState& reads) {
  return writeJSON(reads.path, encodeState(reads));
}

}  // namespace de::collection
