// JSON writing with the system's exact output rules. Every body and file the
// agent produces goes through here, and request signatures cover these bytes.
//
// Output is compact. Strings escape '"', '\\', control characters (\b \f \n
// \r \t, else \u00xx), '<' '>' '&' (\u003c \u003e \u0026), U+2028/U+2029, and
// write each byte that is not part of valid UTF-8 as \ufffd. Doubles take the
// shortest form that reads back, with an exponent only below 1e-6 or from 1e21
// up in magnitude. Callers write table members in byte order of their names
// and record members in field order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace de::json {

void writeString(std::string& out, std::string_view s);
void writeInt(std::string& out, int64_t v);
void writeDouble(std::string& out, double v);
inline void writeBool(std::string& out, bool v) {
  out += v ? "true" : "false";
}
inline void writeNull(std::string& out) {
  out += "null";
}

// Writes an object member by member: {"a":1,"b":2}.
// The entries of a table keyed by text, in byte order of the keys: the order
// in which an object built from a table writes its members.
template <class Map>
std::vector<const typename Map::value_type*> byteOrder(const Map& m) {
  std::vector<const typename Map::value_type*> v;
  v.reserve(m.size());
  for (const auto& e : m) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](auto* x, auto* y) { return x->first < y->first; });
  return v;
}

class objectWriter {
 public:
  explicit objectWriter(std::string& dest) : out(dest) { out += '{'; }
  // Writes the separator and the quoted name; the caller then writes the value.
  std::string& key(std::string_view name) {
    if (!first) out += ',';
    first = false;
    writeString(out, name);
    out += ':';
    return out;
  }
  void str(std::string_view name, std::string_view v) { writeString(key(name), v); }
  void integer(std::string_view name, int64_t v) { writeInt(key(name), v); }
  void number(std::string_view name, double v) { writeDouble(key(name), v); }
  void flag(std::string_view name, bool v) { writeBool(key(name), v); }
  void close() { out += '}'; }

 private:
  std::string& out;
  bool first = true;
};

}  // namespace de::json
