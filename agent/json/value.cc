#include "agent/json/value.h"

#include <simdjson.h>

#include "agent/common/text.h"
#include "agent/json/utf8.h"

#include <algorithm>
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
  return nodePtr ? nodePtr->k : kind::null;
}
bool value::asBool() const {
  return nodePtr && nodePtr->k == kind::boolean && nodePtr->flag;
}
double value::asNumber() const {
  return nodePtr && nodePtr->k == kind::number ? nodePtr->num : 0;
}
bool value::isInteger() const {
  return nodePtr && nodePtr->k == kind::number && nodePtr->isInt;
}
int64_t value::asInt() const {
  return isInteger() ? nodePtr->ival : 0;
}
std::string_view value::asString() const {
  return nodePtr && nodePtr->k == kind::string ? nodePtr->str : std::string_view();
}
size_t value::size() const {
  return nodePtr && (nodePtr->k == kind::array || nodePtr->k == kind::object) ? nodePtr->count : 0;
}
value value::at(size_t i) const {
  return i < size() ? value(nodePtr + nodePtr->first + i) : value();
}
std::string_view value::keyAt(size_t i) const {
  return i < size() ? nodePtr[nodePtr->first + i].key : std::string_view();
}

value value::find(std::string_view name) const {
  if (!nodePtr || nodePtr->k != kind::object) return value();
  const node* kids = nodePtr + nodePtr->first;
  for (size_t i = nodePtr->count; i-- > 0;) {
    if (kids[i].key == name) return value(&kids[i]);
  }
  return value();
}

value value::findFold(std::string_view name) const {
  if (!nodePtr || nodePtr->k != kind::object) return value();
  const node* kids = nodePtr + nodePtr->first;
  // Every member is assigned in order, so the last matching one counts.
  for (size_t i = nodePtr->count; i-- > 0;) {
    if (equalFold(kids[i].key, name)) return value(&kids[i]);
  }
  return value();
}

namespace {

// Deeper texts are refused as a whole: the bound keeps a hostile line from
// costing unbounded memory, while every real alert fits well inside it.
constexpr size_t kMaxDepth = 10000;

// The value of four hex digits at p, or -1.
int hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; i++) {
    int d = hexValue(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// True when an integer literal ("-"? digits) lies outside the 64-bit ranges
// the fast parser takes as integers.
bool beyond64Bits(std::string_view lit) {
  bool negative = !lit.empty() && lit[0] == '-';
  std::string_view digits = negative ? lit.substr(1) : lit;
  std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

}  // namespace

struct document::impl {
  simdjson::dom::parser parser;
  std::vector<node> nodes;
  // Containers whose children are still to be filled in; the tree is built
  // without recursion so that depth costs heap, never stack.
  std::vector<std::pair<uint32_t, simdjson::dom::element>> pending;
  std::string repaired;  // text rewritten for the fast parser, padded
  bool ok = false;

  void reset() {
    nodes.clear();
    ok = false;
  }

  // Makes nodes[idx] a container of `count` children in contiguous slots at
  // the end (which may move nodes); returns the first slot.
  template <class Container>
  size_t openContainer(uint32_t idx, kind k, const Container& c) {
    size_t count = 0;
    for (auto it = c.begin(); it != c.end(); ++it) count++;
    size_t first = nodes.size();
    nodes[idx].k = k;
    nodes[idx].count = uint32_t(count);
    nodes[idx].first = uint32_t(first - idx);
    nodes.resize(first + count);
    return first;
  }

  // Fills nodes[idx] from a parsed element; a container's children get
  // contiguous slots at the end and are queued.
  void fill(uint32_t idx, simdjson::dom::element e) {
    using simdjson::dom::element_type;
    node& n = nodes[idx];
    switch (e.type()) {
      case element_type::OBJECT: {
        simdjson::dom::object obj = e.get_object().value_unsafe();
        size_t i = openContainer(idx, kind::object, obj);
        for (auto field : obj) {
          nodes[i].key = field.key;
          pending.emplace_back(uint32_t(i++), field.value);
        }
        return;
      }
      case element_type::ARRAY: {
        simdjson::dom::array arr = e.get_array().value_unsafe();
        size_t i = openContainer(idx, kind::array, arr);
        for (auto child : arr) pending.emplace_back(uint32_t(i++), child);
        return;
      }
      case element_type::STRING:
        n.k = kind::string;
        n.str = e.get_string().value_unsafe();
        return;
      case element_type::INT64:
        n.k = kind::number;
        n.isInt = true;
        n.ival = e.get_int64().value_unsafe();
        n.num = double(n.ival);
        return;
      case element_type::UINT64:
        n.k = kind::number;
        n.num = double(e.get_uint64().value_unsafe());
        return;
      case element_type::DOUBLE:
        n.k = kind::number;
        n.num = e.get_double().value_unsafe();
        return;
      case element_type::BOOL:
        n.k = kind::boolean;
        n.flag = e.get_bool().value_unsafe();
        return;
      case element_type::NULL_VALUE:
        n.k = kind::null;
        return;
    }
  }

  void build(simdjson::dom::element root) {
    nodes.resize(1);
    nodes[0] = node{};
    pending.clear();
    pending.emplace_back(0, root);
    while (!pending.empty()) {
      auto [idx, e] = pending.back();
      pending.pop_back();
      fill(idx, e);
    }
    ok = true;
  }

  simdjson::error_code attempt(const char* data, size_t len, bool copy) {
    auto r = parser.parse(data, len, copy);
    if (r.error() == simdjson::DEPTH_ERROR && parser.max_depth() <= kMaxDepth) {
      // Most texts are shallow: the deeper stack is only set up once met.
      // The parser counts the document itself as one level.
      if (parser.allocate(std::max(len, parser.capacity()), kMaxDepth + 1))
        return simdjson::MEMALLOC;
      r = parser.parse(data, len, copy);
    }
    if (r.error()) return r.error();
    build(r.value_unsafe());
    return simdjson::SUCCESS;
  }

  bool parse(const char* data, size_t len, bool padded) {
    reset();
    simdjson::error_code err = attempt(data, len, !padded);
    if (err == simdjson::SUCCESS) return true;
    // Valid JSON that the fast parser refuses, rewritten into what it takes;
    // anything else stays invalid.
    if (err != simdjson::UTF8_ERROR && err != simdjson::STRING_ERROR &&
        err != simdjson::NUMBER_ERROR)
      return false;
    if (!repair(std::string_view(data, len))) return false;
    return attempt(repaired.data(), repaired.size() - simdjson::SIMDJSON_PADDING, false) ==
           simdjson::SUCCESS;
  }

  // Rewrites the text so that the fast parser reads it as JSON means it:
  // - each byte that is not valid UTF-8 becomes U+FFFD (inside strings it
  //   then reads as that character; outside them the text stays invalid);
  // - a \u escape of a lone surrogate half becomes \ufffd;
  // - an integer literal beyond 64 bits gets ".0", so it reads as the double
  //   it is in JSON.
  // False when nothing needed rewriting, so another try would fail the same.
  bool repair(std::string_view in) {
    repaired.clear();
    repaired.reserve(in.size() + 16 + simdjson::SIMDJSON_PADDING);
    const char* p = in.data();
    const char* end = p + in.size();
    bool inString = false, changed = false;
    while (p < end) {
      auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        size_t n = utf8Len(reinterpret_cast<const unsigned char*>(p), end - p);
        if (n == 0) {
          repaired += "\xEF\xBF\xBD";
          changed = true;
          p++;
        } else {
          repaired.append(p, n);
          p += n;
        }
        continue;
      }
      if (inString) {
        if (c == '"') {
          inString = false;
        } else if (c == '\\' && end - p >= 2) {
          if (p[1] != 'u') {
            repaired.append(p, 2);
            p += 2;
            continue;
          }
          int u = hex4(p + 2, end);
          if (u >= 0xD800 && u <= 0xDBFF) {
            int low = (end - p >= 12 && p[6] == '\\' && p[7] == 'u') ? hex4(p + 8, end) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              repaired.append(p, 12);
              p += 12;
              continue;
            }
          }
          if (u >= 0xD800 && u <= 0xDFFF) {
            repaired += "\\ufffd";
            changed = true;
            p += 6;
            continue;
          }
          repaired.append(p, 2);
          p += 2;
          continue;
        }
        repaired += char(c);
        p++;
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        const char* q = p + 1;
        bool integer = true;
        while (q < end && ((*q >= '0' && *q <= '9') || *q == '.' || *q == 'e' || *q == 'E' ||
                           *q == '+' || *q == '-')) {
          if (*q < '0' || *q > '9') integer = false;
          q++;
        }
        std::string_view lit(p, q - p);
        repaired.append(lit);
        if (integer && lit != "-" && beyond64Bits(lit)) {
          repaired += ".0";
          changed = true;
        }
        p = q;
        continue;
      }
      repaired += char(c);
      p++;
    }
    repaired.append(simdjson::SIMDJSON_PADDING, '\0');
    return changed;
  }
};

document::document() : state(std::make_unique<impl>()) {}
document::~document() = default;
document::document(document&&) noexcept = default;
document& document::operator=(document&&) noexcept = default;

bool document::parse(std::string_view text) {
  return state->parse(text.data(), text.size(), false);
}
bool document::parsePadded(std::string_view text) {
  return state->parse(text.data(), text.size(), true);
}
value document::root() const {
  return state->ok ? value(&state->nodes[0]) : value();
}

namespace {

// A record field takes every member named like it, in order: null changes
// nothing, a value of the field's type is taken, a value of another type
// leaves the zero value and marks the decoding failed. So the last non-null
// member decides, and a later null does not undo an earlier value.
template <class Fits, class Take, class Zero>
void decodeMembers(value obj, std::string_view name, bool& failed, Fits fits, Take take,
                   Zero zero) {
  if (!obj.isObject()) return;
  for (size_t i = 0; i < obj.size(); i++) {
    if (!equalFold(obj.keyAt(i), name)) continue;
    value v = obj.at(i);
    if (v.isNull()) continue;
    if (fits(v)) {
      take(v);
    } else {
      zero();
      failed = true;
    }
  }
}

}  // namespace

void decoder::text(value obj, std::string_view name, std::string& field) {
  decodeMembers(
      obj, name, failed, [](value v) { return v.isString(); },
      [&](value v) { field.assign(v.asString()); }, [&] { field.clear(); });
}

void decoder::number(value obj, std::string_view name, double& field) {
  decodeMembers(
      obj, name, failed, [](value v) { return v.isNumber(); },
      [&](value v) { field = v.asNumber(); }, [&] { field = 0; });
}

void decoder::integer(value obj, std::string_view name, int64_t& field) {
  decodeMembers(
      obj, name, failed, [](value v) { return v.isInteger(); }, [&](value v) { field = v.asInt(); },
      [&] { field = 0; });
}

void decoder::flag(value obj, std::string_view name, bool& field) {
  decodeMembers(
      obj, name, failed, [](value v) { return v.isBool(); }, [&](value v) { field = v.asBool(); },
      [&] { field = false; });
}

value decoder::object(value obj, std::string_view name) {
  value out;
  decodeMembers(
      obj, name, failed, [](value v) { return v.isObject(); }, [&](value v) { out = v; },
      [&] { out = value(); });
  return out;
}

value decoder::array(value obj, std::string_view name) {
  value out;
  decodeMembers(
      obj, name, failed, [](value v) { return v.isArray(); }, [&](value v) { out = v; },
      [&] { out = value(); });
  return out;
}

}  // namespace de::json
