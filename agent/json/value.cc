#include "agent/json/value.h"

#include <simdjson.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <vector>

namespace de::json {

// One value of a parsed document. Children of an array or object lie
// contiguously in the document's node vector, `first` places after this node.
struct node {
  kind k = kind::null;
  bool isInt = false;
  bool flag = false;
  uint32_t count = 0;
  uint32_t first = 0;  // distance from this node to its first child
  double num = 0;
  int64_t ival = 0;
  std::string_view str;
  std::string_view key;  // member name when the node sits in an object
};

kind value::type() const {
  return n_ ? n_->k : kind::null;
}
bool value::asBool() const {
  return n_ && n_->k == kind::boolean && n_->flag;
}
double value::asNumber() const {
  return n_ && n_->k == kind::number ? n_->num : 0;
}
bool value::isInteger() const {
  return n_ && n_->k == kind::number && n_->isInt;
}
int64_t value::asInt() const {
  return isInteger() ? n_->ival : 0;
}
std::string_view value::asString() const {
  return n_ && n_->k == kind::string ? n_->str : std::string_view();
}
size_t value::size() const {
  return n_ && (n_->k == kind::array || n_->k == kind::object) ? n_->count : 0;
}
value value::at(size_t i) const {
  return i < size() ? value(n_ + n_->first + i) : value();
}
std::string_view value::keyAt(size_t i) const {
  return i < size() ? n_[n_->first + i].key : std::string_view();
}

value value::find(std::string_view name) const {
  if (!n_ || n_->k != kind::object) return value();
  const node* kids = n_ + n_->first;
  for (size_t i = n_->count; i-- > 0;) {
    if (kids[i].key == name) return value(&kids[i]);
  }
  return value();
}

static bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

value value::findFold(std::string_view name) const {
  if (!n_ || n_->k != kind::object) return value();
  const node* kids = n_ + n_->first;
  // Every member is assigned in order, so the last matching one counts.
  for (size_t i = n_->count; i-- > 0;) {
    if (equalFold(kids[i].key, name)) return value(&kids[i]);
  }
  return value();
}

struct document::impl {
  simdjson::dom::parser parser;
  std::vector<node> nodes;
  std::string repaired;         // text with invalid UTF-8 replaced, padded
  boost::json::value fallback;  // tree for numbers the fast parser refuses
  bool ok = false;

  void reset() {
    nodes.clear();
    ok = false;
  }

  // Fills nodes[idx] (and its descendants, appended) from a parsed element.
  void build(size_t idx, simdjson::dom::element e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::OBJECT: {
        simdjson::dom::object obj = e.get_object().value_unsafe();
        size_t n = 0;
        for (auto it = obj.begin(); it != obj.end(); ++it) n++;
        size_t first = nodes.size();
        nodes.resize(first + n);
        nodes[idx].k = kind::object;
        nodes[idx].count = uint32_t(n);
        nodes[idx].first = uint32_t(first - idx);
        size_t i = first;
        for (auto field : obj) {
          nodes[i].key = field.key;
          build(i, field.value);
          i++;
        }
        break;
      }
      case element_type::ARRAY: {
        simdjson::dom::array arr = e.get_array().value_unsafe();
        size_t n = 0;
        for (auto it = arr.begin(); it != arr.end(); ++it) n++;
        size_t first = nodes.size();
        nodes.resize(first + n);
        nodes[idx].k = kind::array;
        nodes[idx].count = uint32_t(n);
        nodes[idx].first = uint32_t(first - idx);
        size_t i = first;
        for (auto child : arr) build(i++, child);
        break;
      }
      case element_type::STRING:
        nodes[idx].k = kind::string;
        nodes[idx].str = e.get_string().value_unsafe();
        break;
      case element_type::INT64:
        nodes[idx].k = kind::number;
        nodes[idx].isInt = true;
        nodes[idx].ival = e.get_int64().value_unsafe();
        nodes[idx].num = double(nodes[idx].ival);
        break;
      case element_type::UINT64:
        nodes[idx].k = kind::number;
        nodes[idx].num = double(e.get_uint64().value_unsafe());
        break;
      case element_type::DOUBLE:
        nodes[idx].k = kind::number;
        nodes[idx].num = e.get_double().value_unsafe();
        break;
      case element_type::BOOL:
        nodes[idx].k = kind::boolean;
        nodes[idx].flag = e.get_bool().value_unsafe();
        break;
      case element_type::NULL_VALUE:
        nodes[idx].k = kind::null;
        break;
    }
  }

  bool buildBoost(size_t idx, const boost::json::value& v) {
    switch (v.kind()) {
      case boost::json::kind::object: {
        const auto& obj = v.get_object();
        size_t first = nodes.size();
        nodes.resize(first + obj.size());
        nodes[idx].k = kind::object;
        nodes[idx].count = uint32_t(obj.size());
        nodes[idx].first = uint32_t(first - idx);
        size_t i = first;
        for (const auto& kv : obj) {
          nodes[i].key = std::string_view(kv.key().data(), kv.key().size());
          if (!buildBoost(i++, kv.value())) return false;
        }
        return true;
      }
      case boost::json::kind::array: {
        const auto& arr = v.get_array();
        size_t first = nodes.size();
        nodes.resize(first + arr.size());
        nodes[idx].k = kind::array;
        nodes[idx].count = uint32_t(arr.size());
        nodes[idx].first = uint32_t(first - idx);
        size_t i = first;
        for (const auto& child : arr) {
          if (!buildBoost(i++, child)) return false;
        }
        return true;
      }
      case boost::json::kind::string:
        nodes[idx].k = kind::string;
        nodes[idx].str = std::string_view(v.get_string().data(), v.get_string().size());
        return true;
      case boost::json::kind::int64:
        nodes[idx].k = kind::number;
        nodes[idx].isInt = true;
        nodes[idx].ival = v.get_int64();
        nodes[idx].num = double(nodes[idx].ival);
        return true;
      case boost::json::kind::uint64:
        nodes[idx].k = kind::number;
        nodes[idx].num = double(v.get_uint64());
        return true;
      case boost::json::kind::double_:
        nodes[idx].k = kind::number;
        nodes[idx].num = v.get_double();
        return std::isfinite(nodes[idx].num);
      case boost::json::kind::bool_:
        nodes[idx].k = kind::boolean;
        nodes[idx].flag = v.get_bool();
        return true;
      case boost::json::kind::null:
        return true;
    }
    return false;
  }

  bool fromElement(simdjson::dom::element e) {
    nodes.resize(1);
    nodes[0] = node{};
    build(0, e);
    return ok = true;
  }

  // Integers beyond 64 bits are ordinary doubles in JSON; the fast parser
  // refuses them, so such rare texts take the slower general parser.
  bool parseSlow(std::string_view text) {
    boost::system::error_code ec;
    boost::json::parse_options opts;
    opts.max_depth = 1024;
    fallback = boost::json::parse(text, ec, {}, opts);
    if (ec) return false;
    nodes.resize(1);
    nodes[0] = node{};
    if (!buildBoost(0, fallback)) {
      nodes.clear();
      return false;
    }
    return ok = true;
  }

  bool parse(const char* data, size_t len, bool padded) {
    reset();
    auto r = parser.parse(data, len, !padded);
    if (!r.error()) return fromElement(r.value_unsafe());
    if (r.error() == simdjson::UTF8_ERROR) {
      // Each byte that is not valid UTF-8 reads as U+FFFD, so a string with
      // such bytes still decodes; outside strings the text stays invalid.
      repair(std::string_view(data, len));
      auto r2 = parser.parse(repaired.data(), repaired.size() - simdjson::SIMDJSON_PADDING, false);
      if (!r2.error()) return fromElement(r2.value_unsafe());
      if (r2.error() == simdjson::NUMBER_ERROR)
        return parseSlow(
            std::string_view(repaired.data(), repaired.size() - simdjson::SIMDJSON_PADDING));
      return false;
    }
    if (r.error() == simdjson::NUMBER_ERROR) return parseSlow(std::string_view(data, len));
    return false;
  }

  void repair(std::string_view in) {
    repaired.clear();
    repaired.reserve(in.size() + 16 + simdjson::SIMDJSON_PADDING);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
    const unsigned char* end = p + in.size();
    while (p < end) {
      if (*p < 0x80) {
        repaired += char(*p++);
        continue;
      }
      size_t n = 0;
      unsigned char c = *p;
      size_t avail = end - p;
      if (c >= 0xC2 && c <= 0xDF) {
        n = (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
      } else if (c >= 0xE0 && c <= 0xEF) {
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        n = (avail >= 3 && p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80) ? 3 : 0;
      } else if (c >= 0xF0 && c <= 0xF4) {
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        n = (avail >= 4 && p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 &&
             (p[3] & 0xC0) == 0x80)
                ? 4
                : 0;
      }
      if (n == 0) {
        repaired += "\xEF\xBF\xBD";
        p++;
      } else {
        repaired.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
    }
    repaired.append(simdjson::SIMDJSON_PADDING, '\0');
  }
};

document::document() : p_(std::make_unique<impl>()) {}
document::~document() = default;
document::document(document&&) noexcept = default;
document& document::operator=(document&&) noexcept = default;

bool document::parse(std::string_view text) {
  return p_->parse(text.data(), text.size(), false);
}
bool document::parsePadded(std::string_view text) {
  return p_->parse(text.data(), text.size(), true);
}
value document::root() const {
  return p_->ok ? value(&p_->nodes[0]) : value();
}

void decoder::text(value obj, std::string_view name, std::string& field) {
  value v = obj.findFold(name);
  if (!v.present() || v.isNull()) return;
  if (v.isString()) {
    field.assign(v.asString());
  } else {
    field.clear();
    failed = true;
  }
}

void decoder::number(value obj, std::string_view name, double& field) {
  value v = obj.findFold(name);
  if (!v.present() || v.isNull()) return;
  if (v.isNumber()) {
    field = v.asNumber();
  } else {
    field = 0;
    failed = true;
  }
}

void decoder::integer(value obj, std::string_view name, int64_t& field) {
  value v = obj.findFold(name);
  if (!v.present() || v.isNull()) return;
  if (v.isInteger()) {
    field = v.asInt();
  } else {
    field = 0;
    failed = true;
  }
}

void decoder::flag(value obj, std::string_view name, bool& field) {
  value v = obj.findFold(name);
  if (!v.present() || v.isNull()) return;
  if (v.isBool()) {
    field = v.asBool();
  } else {
    field = false;
    failed = true;
  }
}

value decoder::object(value obj, std::string_view name) {
  value v = obj.findFold(name);
  if (!v.present() || v.isNull()) return value();
  if (v.isObject()) return v;
  failed = true;
  return value();
}

value decoder::array(value obj, std::string_view name) {
  value v = obj.findFold(name);
  if (!v.present() || v.isNull()) return value();
  if (v.isArray()) return v;
  failed = true;
  return value();
}

}  // namespace de::json
