// Where a reply's body goes as it is read: at most a set number of decoded
// bytes, gunzipped on the way in when the reply is gzip-encoded.
// Concatenated gzip members decode as one stream. One sink serves one reply.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

namespace de::http {

class replySink {
 public:
  replySink(size_t limit, bool gzip);
  ~replySink();
  replySink(const replySink&) = delete;
  replySink& operator=(const replySink&) = delete;

  bool full() const { return out.size() >= limit_; }
  bool broken() const { return broken_; }

  // Takes the next body bytes; false once the encoded stream is corrupt.
  bool put(const char* data, size_t n);

  std::string out;  // the decoded bytes kept so far

 private:
  size_t limit_;
  bool gzip_;
  bool broken_ = false;
  z_stream z_{};
};

}  // namespace de::http
