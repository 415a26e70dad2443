// Line selection on arbitrary chunks and fields: no crash, no read outside
// the chunk, and the padded (in-place) and copying paths agree.
//
// Input: one byte giving the field's length, the field, then the chunk.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/collection/lines.h"
#include "agent/common/text.h"
#include "agent/json/value.h"

namespace {

const std::shared_ptr<const RE2>& pattern(uint8_t pick) {
  static const std::shared_ptr<const RE2> all[] = {
      std::make_shared<RE2>("."), std::make_shared<RE2>("^1[0-5]$"),
      std::make_shared<RE2>("nil|map\\[|true"), std::make_shared<RE2>("^$")};
  return all[pick % 4];
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t fieldLen = std::min<size_t>(data[0] & 0x3F, size - 1);
  std::string field(reinterpret_cast<const char*>(data + 1), fieldLen);
  std::string_view chunk(reinterpret_cast<const char*>(data + 1 + fieldLen), size - 1 - fieldLen);

  de::sourceCfg src;
  src.Match = de::matchCfg{field, ""};
  src.re = pattern(data[0] >> 6);

  // Exactly sized heap copies, so that a read past the end (or past the
  // padding) is caught by the address sanitizer.
  std::unique_ptr<char[]> plain(new char[chunk.size() + 1]);
  std::copy(chunk.begin(), chunk.end(), plain.get());
  std::string_view plainChunk(plain.get(), chunk.size());
  std::unique_ptr<char[]> padded(new char[chunk.size() + de::json::kPadding]);
  std::copy(chunk.begin(), chunk.end(), padded.get());
  std::string_view paddedChunk(padded.get(), chunk.size());

  de::collection::lineScratch scratch;
  std::vector<std::string_view> a, b;
  de::collection::wantedLines(plainChunk, src, scratch, a, false);
  de::collection::wantedLines(paddedChunk, src, scratch, b, true);
  check(a.size() == b.size());
  for (size_t i = 0; i < a.size(); i++) {
    check(a[i] == b[i]);
    check(!a[i].empty() && de::trimSpace(a[i]) == a[i]);
    check(a[i].data() >= plainChunk.data() &&
          a[i].data() + a[i].size() <= plainChunk.data() + plainChunk.size());
  }

  // Without a filter every selected line is a superset of the filtered ones.
  de::sourceCfg open;
  std::vector<std::string_view> all;
  de::collection::wantedLines(plainChunk, open, scratch, all, false);
  check(all.size() >= a.size());

  // The whole input as one document, looked up by the field.
  de::json::document doc;
  if (doc.parse(chunk)) {
    std::string text;
    de::collection::dotGet(doc.root(), field, text);
    std::string again = de::collection::dotGet(doc.root(), field);
    check(text == again);
  }
  return 0;
}
