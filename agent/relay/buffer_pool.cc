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

}  // namespace de::relay
