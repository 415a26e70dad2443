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

// Freed small blocks, linked through their first bytes.
struct pieceList {
  void* head = nullptr;
  size_t count = 0;
  size_t size;
  explicit pieceList(size_t size) : size(size) {}
  ~pieceList() {
    while (head) {
      void* next = *static_cast<void**>(head);
      ::operator delete(head);
      head = next;
    }
  }
};

// Enough for the fields of every exchange a busy thread has under way.
constexpr size_t kKeptPieces = 4096;

pieceList* pieceListFor(size_t bytes) {
  thread_local pieceList small(kSmallPiece), large(kLargePiece);
  if (bytes <= kSmallPiece) return &small;
  if (bytes <= kLargePiece) return &large;
  return nullptr;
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

void* takePiece(size_t bytes) {
  pieceList* list = pieceListFor(bytes);
  if (!list) return ::operator new(bytes);
  if (!list->head) return ::operator new(list->size);
  void* p = list->head;
  list->head = *static_cast<void**>(p);
  --list->count;
  return p;
}

void givePiece(void* p, size_t bytes) {
  pieceList* list = pieceListFor(bytes);
  if (!list || list->count >= kKeptPieces) {
    ::operator delete(p);
    return;
  }
  *static_cast<void**>(p) = list->head;
  list->head = p;
  ++list->count;
}

}  // namespace de::relay
