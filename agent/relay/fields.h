// The header fields of the messages the relay parses and writes. Beast keeps
// one small allocation per field (and one for the target or reason); a
// request and its reply take a dozen or more, all freed when the exchange
// ends. Taking them from per-thread free lists of two sizes keeps that off
// the heap once the relay is warm. A block freed on another thread than the
// one that took it joins that thread's list, which is harmless.
#pragma once

#include <cstddef>

#include <boost/beast/http/fields.hpp>

#include "agent/relay/buffer_pool.h"

namespace de::relay {

template <class T>
struct fieldAllocator {
  using value_type = T;
  fieldAllocator() = default;
  template <class U>
  fieldAllocator(const fieldAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(takePiece(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { givePiece(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const fieldAllocator<U>&) const {
    return true;
  }
};

using relayFields = boost::beast::http::basic_fields<fieldAllocator<char>>;

}  // namespace de::relay
