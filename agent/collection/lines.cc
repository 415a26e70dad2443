#include "agent/collection/lines.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "agent/common/text.h"

namespace de::collection {
namespace {

// Where a field's value was found. A null reached by walking the dotted path
// means "nothing"; a null found under the whole dotted name still shows as
// "<nil>".
struct found {
  json::value v;
  bool nullShows = false;
};

found lookup(json::value root, std::string_view field) {
  json::value cur = root;
  size_t start = 0;
  for (;;) {
    size_t dot = field.find('.', start);
    std::string_view part =
        field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur.isObject()) {
      // A flattened name ("rule.level" as one key) is tried only when the
      // walk cannot go on, and only in the top-level object.
      return found{root.find(field), true};
    }
    cur = cur.find(part);
    if (dot == std::string_view::npos) return found{cur, false};
    start = dot + 1;
  }
}

bool isNothing(const found& f) {
  return !f.v.present() || (f.v.isNull() && !f.nullShows);
}

}  // namespace

namespace {

void appendScalarText(json::value v, std::string& out) {
  switch (v.type()) {
    case json::kind::null:
      out += "<nil>";
      return;
    case json::kind::boolean:
      out += v.asBool() ? "true" : "false";
      return;
    case json::kind::number:
      out += formatNumber(v.asNumber());
      return;
    case json::kind::string:
      out.append(v.asString());
      return;
    default:
      return;
  }
}

// One array or object being written: the children in the order they are
// shown, and how many are done.
struct openValue {
  json::value v;
  std::vector<std::pair<std::string_view, size_t>> members;  // objects only
  size_t next = 0;
};

void openComposite(json::value v, std::vector<openValue>& stack, std::string& out) {
  openValue& o = stack.emplace_back();
  o.v = v;
  if (v.isArray()) {
    out += '[';
    return;
  }
  // Members in byte order of their names; of repeated names the later one
  // counts, so a stable sort leaves it last among its equals, and the
  // earlier ones are dropped.
  std::vector<std::pair<std::string_view, size_t>> all;
  all.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) all.emplace_back(v.keyAt(i), i);
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t k = 0; k < all.size(); k++) {
    if (k + 1 < all.size() && all[k + 1].first == all[k].first) continue;
    o.members.push_back(all[k]);
  }
  out += "map[";
}

}  // namespace

// Written without recursion: a decoded line may nest thousands of levels deep,
// and depth must cost heap, never stack.
void appendValueText(json::value v, std::string& out) {
  if (!v.isArray() && !v.isObject()) {
    appendScalarText(v, out);
    return;
  }
  std::vector<openValue> stack;
  openComposite(v, stack, out);
  while (!stack.empty()) {
    openValue& top = stack.back();
    bool isObject = top.v.isObject();
    size_t count = isObject ? top.members.size() : top.v.size();
    if (top.next == count) {
      out += ']';
      stack.pop_back();
      continue;
    }
    size_t i = top.next++;
    if (i) out += ' ';
    json::value child;
    if (isObject) {
      out.append(top.members[i].first);
      out += ':';
      child = top.v.at(top.members[i].second);
    } else {
      child = top.v.at(i);
    }
    if (child.isArray() || child.isObject()) {
      openComposite(child, stack, out);  // may move `top`
    } else {
      appendScalarText(child, out);
    }
  }
}

void dotGet(json::value root, std::string_view field, std::string& out) {
  out.clear();
  found f = lookup(root, field);
  if (!isNothing(f)) appendValueText(f.v, out);
}

std::string dotGet(json::value root, std::string_view field) {
  std::string out;
  dotGet(root, field, out);
  return out;
}

bool matchField(std::string_view line, std::string_view field, const re2::RE2& re,
                lineScratch& scratch, bool padded) {
  bool ok = padded ? scratch.doc.parsePadded(line) : scratch.doc.parse(line);
  if (!ok) return false;
  json::value root = scratch.doc.root();
  // Only an object can hold a field; the literal null holds nothing either.
  if (!root.isObject()) return false;
  found f = lookup(root, field);
  if (isNothing(f)) return false;
  std::string_view text;
  if (f.v.isString()) {
    // The common case needs no copy: search the decoded string where it lies.
    text = f.v.asString();
  } else {
    scratch.text.clear();
    appendValueText(f.v, scratch.text);
    text = scratch.text;
  }
  if (text.empty()) return false;
  return RE2::PartialMatch(text, re);
}

bool matchField(std::string_view line, std::string_view field, const re2::RE2& re) {
  lineScratch scratch;
  return matchField(line, field, re, scratch, false);
}

void wantedLines(std::string_view chunk, const sourceCfg& src, lineScratch& scratch,
                 std::vector<std::string_view>& out, bool padded) {
  out.clear();
  const re2::RE2* re = src.re.get();
  std::string_view field = src.Match ? std::string_view(src.Match->Field) : std::string_view();
  size_t start = 0;
  for (;;) {
    size_t nl = chunk.find('\n', start);
    size_t end = nl == std::string_view::npos ? chunk.size() : nl;
    std::string_view line = trimSpace(chunk.substr(start, end - start));
    if (!line.empty() && (!re || matchField(line, field, *re, scratch, padded)))
      out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::vector<std::string_view> wantedLines(std::string_view chunk, const sourceCfg& src) {
  lineScratch scratch;
  std::vector<std::string_view> out;
  wantedLines(chunk, src, scratch, out, false);
  return out;
}

}  // namespace de::collection
