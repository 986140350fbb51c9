// Global memory blocks. A fixed block's handle is its data address; a movable block's handle
// is the address of its bookkeeping record, so it never changes while the data moves. One
// table of all live blocks, keyed by handle, answers whether a handle is ours.
//
// Movable blocks keep spare capacity so that a stream growing by small writes does not copy
// its whole block each time; GlobalSize reports the size asked for.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/heap.h"

namespace {

struct Block {
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { std::free(data); }

  void* data = nullptr;  // malloc-ed, at least one byte, zero past `size` up to `capacity`
  SIZE_T size = 0;
  SIZE_T capacity = 0;
  bool movable = false;
  ULONG locks = 0;  // movable blocks only
};

class GlobalTable {
 public:
  HGLOBAL Alloc(UINT flags, SIZE_T size) {
    auto block = std::make_unique<Block>();
    block->movable = (flags & GMEM_MOVEABLE) != 0;
    block->capacity = size ? size : 1;
    block->data = std::calloc(1, block->capacity);
    if (!block->data) return nullptr;
    block->size = size;
    HGLOBAL h = HandleOf(*block);
    std::lock_guard lock(mu_);
    blocks_.emplace(h, std::move(block));
    return h;
  }

  void* Lock(HGLOBAL h) {
    std::lock_guard lock(mu_);
    Block* b = Find(h);
    if (!b) return nullptr;
    if (b->movable) ++b->locks;
    return b->data;
  }

  BOOL Unlock(HGLOBAL h) {
    std::lock_guard lock(mu_);
    Block* b = Find(h);
    if (!b || !b->movable || b->locks == 0) return FALSE_;
    return --b->locks > 0 ? TRUE_ : FALSE_;
  }

  SIZE_T Size(HGLOBAL h) {
    std::lock_guard lock(mu_);
    Block* b = Find(h);
    return b ? b->size : 0;
  }

  HGLOBAL ReAlloc(HGLOBAL h, SIZE_T size, UINT flags) {
    std::lock_guard lock(mu_);
    auto it = blocks_.find(h);
    if (it == blocks_.end()) return nullptr;
    Block& b = *it->second;
    if (flags & GMEM_MODIFY) return h;
    if (size <= b.capacity) {
      Resize(b, size);
      return h;
    }
    bool mayMove = (b.movable && b.locks == 0) || (flags & GMEM_MOVEABLE);
    if (!mayMove) return nullptr;
    // Movable blocks grow by half again so that a run of small appends stays linear.
    SIZE_T capacity = size;
    if (b.movable && size < b.capacity + b.capacity / 2) capacity = b.capacity + b.capacity / 2;
    void* data = std::realloc(b.data, capacity);
    if (!data && capacity != size) data = std::realloc(b.data, capacity = size);
    if (!data) return nullptr;
    std::memset(static_cast<char*>(data) + b.capacity, 0, capacity - b.capacity);
    b.data = data;
    b.capacity = capacity;
    Resize(b, size);
    HGLOBAL moved = HandleOf(b);
    if (moved != h) {
      // A fixed block is known by its address. Re-keying reuses the table's node, so it
      // cannot fail halfway.
      auto node = blocks_.extract(it);
      node.key() = moved;
      blocks_.insert(std::move(node));
    }
    return moved;
  }

  bool Free(HGLOBAL h) {
    std::unique_ptr<Block> block;
    {
      std::lock_guard lock(mu_);
      auto it = blocks_.find(h);
      if (it == blocks_.end()) return false;
      block = std::move(it->second);
      blocks_.erase(it);
    }
    return true;  // the block's memory goes with `block`, outside the lock
  }

 private:
  static HGLOBAL HandleOf(Block& b) {
    return static_cast<HGLOBAL>(b.movable ? static_cast<void*>(&b) : b.data);
  }
  Block* Find(HGLOBAL h) {
    auto it = blocks_.find(h);
    return it == blocks_.end() ? nullptr : it->second.get();
  }
  // Within the capacity: bytes given up are zeroed again, so growing later shows zeros.
  static void Resize(Block& b, SIZE_T size) {
    if (size < b.size) std::memset(static_cast<char*>(b.data) + size, 0, b.size - size);
    b.size = size;
  }

  std::mutex mu_;
  std::unordered_map<HGLOBAL, std::unique_ptr<Block>> blocks_;  // guarded by mu_
};

// Never destroyed: blocks may be freed by static destructors of other libraries.
GlobalTable& Table() {
  static GlobalTable* table = new GlobalTable;
  return *table;
}

}  // namespace

ORB_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T size) {
  try {
    return Table().Alloc(flags, size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

ORB_API void* GlobalLock(HGLOBAL h) { return h ? Table().Lock(h) : nullptr; }

ORB_API BOOL GlobalUnlock(HGLOBAL h) { return h ? Table().Unlock(h) : FALSE_; }

ORB_API SIZE_T GlobalSize(HGLOBAL h) { return h ? Table().Size(h) : 0; }

ORB_API HGLOBAL GlobalReAlloc(HGLOBAL h, SIZE_T size, UINT flags) {
  return h ? Table().ReAlloc(h, size, flags) : nullptr;
}

ORB_API HGLOBAL GlobalFree(HGLOBAL h) {
  if (!h) return nullptr;
  return Table().Free(h) ? nullptr : h;
}
