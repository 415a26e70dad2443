#include "tools/central/json_copy.h"

#include "agent/json/writer.h"

namespace de::central {

void writeValue(std::string& out, json::value v) {
  switch (v.type()) {
    case json::kind::null:
      json::writeNull(out);
      return;
    case json::kind::boolean:
      json::writeBool(out, v.asBool());
      return;
    case json::kind::number:
      if (v.isInteger())
        json::writeInt(out, v.asInt());
      else
        json::writeDouble(out, v.asNumber());
      return;
    case json::kind::string:
      json::writeString(out, v.asString());
      return;
    case json::kind::array:
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        writeValue(out, v.at(i));
      }
      out += ']';
      return;
    case json::kind::object: {
      json::objectWriter w(out);
      for (size_t i = 0; i < v.size(); ++i) writeValue(w.key(v.keyAt(i)), v.at(i));
      w.close();
      return;
    }
  }
}

}  // namespace de::central
