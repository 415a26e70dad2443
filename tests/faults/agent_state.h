// Reading the agent's state folder from outside while it runs: keys.json and
// state.json must be whole JSON every time they are looked at.
#pragma once

#include <set>
#include <string>

#include "agent/json/value.h"
#include "support/temp_dir.h"

namespace faults {

struct keysView {
  bool exists = false, whole = false;
  std::set<std::string> ids;
};

inline keysView readKeys(const std::string& path) {
  keysView v;
  std::error_code ec;
  v.exists = std::filesystem::exists(path, ec);
  if (!v.exists) return v;
  std::string text = de::testing::readText(path);
  de::json::document doc;
  v.whole = !text.empty() && doc.parse(text) && doc.root().isObject();
  if (!v.whole) return v;
  de::json::value root = doc.root();
  for (size_t i = 0; i < root.size(); i++) {
    de::json::value id = root.at(i).find("key_id");
    if (id.isString() && !id.asString().empty()) v.ids.insert(std::string(id.asString()));
  }
  return v;
}

struct stateView {
  bool exists = false, whole = false;
  int64_t off = -1;  // the offset stored for the file asked about
};

inline stateView readState(const std::string& path, const std::string& file) {
  stateView v;
  std::error_code ec;
  v.exists = std::filesystem::exists(path, ec);
  if (!v.exists) return v;
  std::string text = de::testing::readText(path);
  de::json::document doc;
  v.whole = !text.empty() && doc.parse(text) && doc.root().isObject();
  if (!v.whole) return v;
  de::json::value root = doc.root();
  for (size_t i = 0; i < root.size(); i++) {
    de::json::value rec = root.at(i).find(file);
    if (rec.present()) v.off = rec.find("off").asInt();
  }
  return v;
}

inline int64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : int64_t(n);
}

}  // namespace faults
