// The buffer of one readAt, the same on both platforms: sized once from what
// the file holds past the offset (so a chunk costs one allocation), grown
// only when the file grew since, never past the limit, and with `padding`
// bytes reserved past the data for in-place parsing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace de::platform {

// `remaining`: the file's size less the offset, when the size could be read.
inline void startRead(std::string& out, int64_t limit, std::optional<int64_t> remaining,
                      size_t padding) {
  int64_t want = limit;
  if (remaining && *remaining < want) want = std::max<int64_t>(*remaining, 0);
  out.reserve(size_t(want) + padding);
  out.resize(size_t(want));
}

// Room for the next read after `got` bytes; false when the limit is reached.
inline bool roomToRead(std::string& out, size_t got, int64_t limit, size_t padding) {
  if (got < out.size()) return true;
  // The file may have grown since its size was read; read on up to the limit.
  if (int64_t(got) >= limit) return false;
  size_t grow = std::min<size_t>(size_t(limit) - got, 65536);
  out.reserve(got + grow + padding);
  out.resize(got + grow);
  return true;
}

inline void endRead(std::string& out, size_t got, size_t padding) {
  out.resize(got);
  if (out.capacity() < got + padding) out.reserve(got + padding);
}

}  // namespace de::platform
