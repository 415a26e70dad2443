#include "agent/http/reply_sink.h"

#include <algorithm>

namespace de::http {

replySink::replySink(size_t limit, bool gzip) : limit_(limit), gzip_(gzip) {
  if (gzip_ && inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) broken_ = true;
}

replySink::~replySink() {
  if (gzip_) inflateEnd(&z_);
}

bool replySink::put(const char* data, size_t n) {
  if (broken_) return false;
  if (!gzip_) {
    out.append(data, std::min(n, limit_ - std::min(limit_, out.size())));
    return true;
  }
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z_.avail_in = static_cast<uInt>(n);
  unsigned char tmp[16 * 1024];
  while (!full()) {
    z_.next_out = tmp;
    z_.avail_out = sizeof tmp;
    int r = inflate(&z_, Z_NO_FLUSH);
    size_t got = sizeof tmp - z_.avail_out;
    out.append(reinterpret_cast<char*>(tmp), std::min(got, limit_ - out.size()));
    if (r == Z_STREAM_END) {
      // Another member may follow in this or a later chunk.
      inflateReset(&z_);
      if (z_.avail_in == 0) return true;
      continue;
    }
    if (r == Z_BUF_ERROR) return true;  // needs more input
    if (r != Z_OK) {
      broken_ = true;
      return false;
    }
    if (z_.avail_in == 0 && z_.avail_out != 0) return true;
  }
  return true;
}

}  // namespace de::http
