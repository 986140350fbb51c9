// The process heap: malloc underneath, plus a table of the live blocks so that a pointer the
// heap did not hand out is recognised without reading memory in front of it.
//
// The table is split into shards by address, each with its own lock, so that threads freeing
// and allocating unrelated blocks rarely meet. No operation holds two shard locks at once.
#include "platform/heap.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace {

using Map = std::unordered_map<const void*, SIZE_T>;

struct alignas(64) Shard {
  std::mutex mu;
  Map sizes;  // guarded by mu
};

constexpr std::size_t kShards = 64;

class BlockTable {
 public:
  Shard& ShardOf(const void* p) {
    auto a = reinterpret_cast<std::uintptr_t>(p);
    // malloc results are 16-byte aligned: mix the higher bits before picking a shard.
    a = (a >> 4) * 0x9E3779B97F4A7C15ull;
    return shards_[a >> 58];
  }

  bool Insert(const void* p, SIZE_T size) {
    Shard& s = ShardOf(p);
    std::lock_guard lock(s.mu);
    try {
      s.sizes[p] = size;
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // Removes `p` and hands back its table entry (empty when `p` is not a live block).
  Map::node_type Take(const void* p) {
    Shard& s = ShardOf(p);
    std::lock_guard lock(s.mu);
    return s.sizes.extract(p);
  }
  // Puts an entry back (under a new address, perhaps). False only when the shard's bucket
  // array cannot grow.
  bool Put(Map::node_type node) {
    Shard& s = ShardOf(node.key());
    std::lock_guard lock(s.mu);
    try {
      s.sizes.insert(std::move(node));
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  bool Find(const void* p, SIZE_T* size) {
    Shard& s = ShardOf(p);
    std::lock_guard lock(s.mu);
    auto it = s.sizes.find(p);
    if (it == s.sizes.end()) return false;
    if (size) *size = it->second;
    return true;
  }

 private:
  std::array<Shard, kShards> shards_;
};
static_assert(kShards == 64, "ShardOf takes the top 6 bits");

// Never destroyed: blocks may be freed by static destructors of other libraries.
BlockTable& Table() {
  static BlockTable* table = new BlockTable;
  return *table;
}

// The handle of the process heap: the address of this object.
char g_processHeap;

bool IsProcessHeap(HANDLE heap) { return heap == &g_processHeap; }

}  // namespace

ORB_API HANDLE GetProcessHeap() { return &g_processHeap; }

ORB_API void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  if (!IsProcessHeap(heap)) return nullptr;
  SIZE_T real = size ? size : 1;
  void* p = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, real) : std::malloc(real);
  if (!p) return nullptr;
  if (!Table().Insert(p, size)) {
    std::free(p);
    return nullptr;
  }
  return p;
}

ORB_API void* HeapReAlloc(HANDLE heap, DWORD flags, void* mem, SIZE_T size) {
  if (!IsProcessHeap(heap) || !mem) return nullptr;
  // Out of the table while it is resized: realloc may give the old address to someone else.
  auto entry = Table().Take(mem);
  if (entry.empty()) return nullptr;
  SIZE_T oldSize = entry.mapped();
  void* p = std::realloc(mem, size ? size : 1);
  if (!p) {
    Table().Put(std::move(entry));  // its shard's buckets are still there: cannot fail
    return nullptr;
  }
  if ((flags & HEAP_ZERO_MEMORY) && size > oldSize)
    std::memset(static_cast<char*>(p) + oldSize, 0, size - oldSize);
  entry.key() = p;
  entry.mapped() = size;
  // Should the table be unable to grow, the block stays the caller's but unknown to the heap
  // (a leak), which is better than losing its contents.
  Table().Put(std::move(entry));
  return p;
}

ORB_API BOOL HeapFree(HANDLE heap, DWORD, void* mem) {
  if (!IsProcessHeap(heap)) return FALSE_;
  if (!mem) return TRUE_;
  if (Table().Take(mem).empty()) return FALSE_;
  std::free(mem);
  return TRUE_;
}

ORB_API SIZE_T HeapSize(HANDLE heap, DWORD, const void* mem) {
  SIZE_T size = 0;
  if (!IsProcessHeap(heap) || !mem || !Table().Find(mem, &size)) return static_cast<SIZE_T>(-1);
  return size;
}

ORB_API BOOL HeapValidate(HANDLE heap, DWORD, const void* mem) {
  if (!IsProcessHeap(heap)) return FALSE_;
  if (!mem) return TRUE_;
  return Table().Find(mem, nullptr) ? TRUE_ : FALSE_;
}
