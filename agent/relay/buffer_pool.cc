#include "agent/relay/buffer_pool.h"

#include <vector>

namespace de::relay {

namespace {

// Enough for every connection a busy site keeps active at once; blocks
// beyond that go back to the heap.
constexpr size_t kKeptBlocks = 256;

struct freeList {
  std::vector<char*> blocks;
  ~freeList() {
    for (char* b : blocks) ::operator delete(b);
  }
};

freeList& threadList() {
  thread_local freeList list;
  return list;
}

// Freed small blocks of the two sizes, linked through their first bytes.
// Plain data, so that reaching this thread's lists costs no initialisation
// check; the lists last as long as the thread, which the relay's threads do
// until the process ends.
struct pieceLists {
  void* head[2];
  size_t count[2];
};
constinit thread_local pieceLists tPieces{};

// Enough for the fields of every exchange a busy thread has under way.
constexpr size_t kKeptPieces = 4096;

}  // namespace

char* takeBlock() {
  freeList& list = threadList();
  if (list.blocks.empty()) return static_cast<char*>(::operator new(kBlockSize));
  char* b = list.blocks.back();
  list.blocks.pop_back();
  return b;
}

void giveBlock(char* block) {
  freeList& list = threadList();
  if (list.blocks.size() >= kKeptBlocks) {
    ::operator delete(block);
    return;
  }
  list.blocks.push_back(block);
}

void* takePiece(size_t bytes) {
  if (bytes > kLargePiece) return ::operator new(bytes);
  int k = bytes > kSmallPiece;
  void* p = tPieces.head[k];
  if (!p) return ::operator new(k ? kLargePiece : kSmallPiece);
  tPieces.head[k] = *static_cast<void**>(p);
  --tPieces.count[k];
  return p;
}

void givePiece(void* p, size_t bytes) {
  int k = bytes > kSmallPiece;
  if (bytes > kLargePiece || tPieces.count[k] >= kKeptPieces) {
    ::operator delete(p);
    return;
  }
  *static_cast<void**>(p) = tPieces.head[k];
  tPieces.head[k] = p;
  ++tPieces.count[k];
}

}  // namespace de::relay
