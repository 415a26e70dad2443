// Line selection: a chunk of an alert file (bytes through its last line feed)
// becomes the alert lines to upload. Lines are cut at every line feed,
// trimmed of Unicode white space and dropped when blank; under a source's
// line filter only JSON objects whose chosen field matches the pattern stay.
// Nothing is logged and nothing is kept between calls.
//
// The selected lines are views into the chunk: they live as long as the
// caller's buffer does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/json/value.h"

namespace re2 {
class RE2;
}

namespace de::collection {

// Buffers reused from line to line and chunk to chunk, so that filtering a
// line costs no allocation once they have grown.
struct lineScratch {
  json::document doc;
  std::string text;  // the value text of the current line's field
};

// Appends the selected lines of chunk to out (which is cleared first).
// With `padded`, json::kPadding readable bytes follow the chunk in memory and
// every line is decoded in place; otherwise each line is copied to decode it.
void wantedLines(std::string_view chunk, const sourceCfg& src, lineScratch& scratch,
                 std::vector<std::string_view>& out, bool padded);
// The same with its own scratch and no padding assumed.
std::vector<std::string_view> wantedLines(std::string_view chunk, const sourceCfg& src);

// True when the line is a JSON object whose field's value text is not empty
// and holds a match of the pattern. `padded` as for wantedLines.
bool matchField(std::string_view line, std::string_view field, const re2::RE2& re,
                lineScratch& scratch, bool padded);
bool matchField(std::string_view line, std::string_view field, const re2::RE2& re);

// The value text found under the dotted field of a decoded top-level object,
// or the empty text when nothing is found. The result replaces out's content.
void dotGet(json::value root, std::string_view field, std::string& out);
std::string dotGet(json::value root, std::string_view field);

// Appends the value text of a decoded value: text unquoted, numbers in their
// shortest form, "<nil>" for null, "[a b]" for arrays and "map[k:v]" for
// objects in byte order of their keys (the later of repeated keys counts).
void appendValueText(json::value v, std::string& out);

}  // namespace de::collection
