// Fixed-size blocks recycled per thread, so that reading a request and
// relaying a body takes no trip to the allocator once the relay is warm, and
// an idle connection holds no buffer at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>

#include <boost/beast/core/flat_buffer.hpp>

namespace de::relay {

inline constexpr size_t kBlockSize = 16 * 1024;

// A block of kBlockSize bytes from this thread's free list (or new).
char* takeBlock();
// Back to this thread's free list (freed when the list is full).
void giveBlock(char* block);

// Small blocks for header fields (fields.h), from two per-thread free lists:
// up to kSmallPiece bytes, and up to kLargePiece; anything larger comes from
// the heap. `bytes` must be the same when the block goes back.
inline constexpr size_t kSmallPiece = 128;
inline constexpr size_t kLargePiece = 512;
void* takePiece(size_t bytes);
void givePiece(void* p, size_t bytes);

// Allocator for Beast's flat buffers: blocks of exactly kBlockSize come from
// the free list, any other size from the heap.
template <class T>
struct blockAllocator {
  using value_type = T;
  blockAllocator() = default;
  template <class U>
  blockAllocator(const blockAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n * sizeof(T) == kBlockSize) return reinterpret_cast<T*>(takeBlock());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) == kBlockSize) {
      giveBlock(reinterpret_cast<char*>(p));
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const blockAllocator<U>&) const {
    return true;
  }
};

using flatBuffer = boost::beast::basic_flat_buffer<blockAllocator<char>>;

// The room a read into buf may fill: what its storage has left, or a block
// when it has none; 0 when the buffer is at its limit.
inline size_t readRoom(const flatBuffer& buf) {
  size_t room = buf.capacity() > buf.size() ? buf.capacity() - buf.size() : kBlockSize;
  return std::min(room, buf.max_size() - buf.size());
}

// Holds one block for the life of a scope.
struct blockLease {
  char* data = takeBlock();
  blockLease() = default;
  blockLease(const blockLease&) = delete;
  blockLease& operator=(const blockLease&) = delete;
  ~blockLease() { giveBlock(data); }
};

}  // namespace de::relay
