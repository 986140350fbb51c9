// HeapBuffer: the owner of one block of the process heap (platform/heap.h), the form in which
// item data crosses from the cache to its callers. Whoever holds the owner frees the block;
// Release hands it on to a caller that frees it with HeapFree itself.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/heap.h"
#include "platform/types.h"

namespace orbpim {

struct HeapFreeDeleter {
  void operator()(void* p) const noexcept { HeapFree(GetProcessHeap(), 0, p); }
};

class HeapBuffer {
 public:
  HeapBuffer() noexcept = default;
  // Adopts a block of the process heap (null allowed).
  explicit HeapBuffer(BYTE* block) noexcept : block_(block) {}

  // A new zero-filled block of `size` bytes, holding a copy of `source` when given (which
  // must then have `size` bytes). Raises nothing: an empty owner when memory runs out.
  static HeapBuffer Allocate(std::size_t size, const void* source = nullptr) noexcept {
    auto* p = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    if (p != nullptr && source != nullptr && size != 0) std::memcpy(p, source, size);
    return HeapBuffer(p);
  }

  BYTE* get() const noexcept { return block_.get(); }
  explicit operator bool() const noexcept { return block_ != nullptr; }
  void reset(BYTE* block = nullptr) noexcept { block_.reset(block); }
  // Gives up ownership; the caller frees the block with HeapFree.
  [[nodiscard]] BYTE* Release() noexcept { return block_.release(); }

 private:
  std::unique_ptr<BYTE, HeapFreeDeleter> block_;
};

}  // namespace orbpim
