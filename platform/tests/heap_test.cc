// The process heap (its own blocks only) and global memory blocks.
#include "platform/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Exercises the process heap and the global memory calls, using this helper to check long runs of
// bytes; it returns true for an empty run. The tests fill blocks with known patterns, resize or
// free them, and compare contents, sizes and return values. Blocks are released within the test
// that made them, since the heap is shared by the whole process.
bool AllBytesAre(const void* p, std::size_t n, unsigned char value) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != value) return false;
  return true;
}

TEST(HeapTest, AllocZeroAndSize) {
  HANDLE heap = GetProcessHeap();
  void* p = HeapAlloc(heap, HEAP_ZERO_MEMORY, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(AllBytesAre(p, 100, 0));
  EXPECT_EQ(HeapSize(heap, 0, p), 100u);
  EXPECT_TRUE(HeapValidate(heap, 0, p));
  // A request for zero bytes still yields a distinct block that has to be freed, so null can only
  // mean failure.
  void* empty = HeapAlloc(heap, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(empty, p);
  EXPECT_EQ(HeapSize(heap, 0, empty), 0u);
  EXPECT_TRUE(HeapFree(heap, 0, p));
  EXPECT_TRUE(HeapFree(heap, 0, empty));
}

TEST(HeapTest, ReAllocKeepsContentsAndZeroesTheGrowth) {
  HANDLE heap = GetProcessHeap();
  auto* p = static_cast<unsigned char*>(HeapAlloc(heap, 0, 8));
  std::memset(p, 0xAB, 8);
  // The zeroing flag applies to the growth alone: bytes 0 to 7 keep 0xAB and bytes 8 to 4095 read
  // as zero.
  auto* q = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 4096));
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(AllBytesAre(q, 8, 0xAB));
  EXPECT_TRUE(AllBytesAre(q + 8, 4096 - 8, 0));
  EXPECT_EQ(HeapSize(heap, 0, q), 4096u);
  // The result replaces q because a resize may return another address, even when shrinking.
  q = static_cast<unsigned char*>(HeapReAlloc(heap, 0, q, 2));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(HeapSize(heap, 0, q), 2u);
  EXPECT_TRUE(HeapFree(heap, 0, q));
}

TEST(HeapTest, ForeignPointersAreIgnoredAndLeftUntouched) {
  HANDLE heap = GetProcessHeap();
  unsigned char onStack[64];
  std::memset(onStack, 0x5A, sizeof onStack);
  void* fromMalloc = std::malloc(32);
  std::memset(fromMalloc, 0x5A, 32);
  // The second pointer has 16 readable bytes in front of it, so a heap that looked for a header
  // there would find the 0x5A pattern.
  for (void* foreign : {static_cast<void*>(onStack), static_cast<void*>(onStack + 16), fromMalloc}) {
    EXPECT_FALSE(HeapFree(heap, 0, foreign));
    // Failure is the largest SIZE_T value, because 0 is the valid size of an empty block.
    EXPECT_EQ(HeapSize(heap, 0, foreign), static_cast<SIZE_T>(-1));
    EXPECT_EQ(HeapReAlloc(heap, 0, foreign, 128), nullptr);
    EXPECT_FALSE(HeapValidate(heap, 0, foreign));
  }
  EXPECT_TRUE(AllBytesAre(onStack, sizeof onStack, 0x5A));
  EXPECT_TRUE(AllBytesAre(fromMalloc, 32, 0x5A));
  std::free(fromMalloc);
}

TEST(HeapTest, FreedBlockIsNoLongerRecognised) {
  HANDLE heap = GetProcessHeap();
  void* p = HeapAlloc(heap, 0, 16);
  ASSERT_TRUE(HeapFree(heap, 0, p));
  EXPECT_FALSE(HeapFree(heap, 0, p));  // a second free is ignored (ASan would report it)
  EXPECT_EQ(HeapSize(heap, 0, p), static_cast<SIZE_T>(-1));
}

TEST(HeapTest, NullAndWrongHeap) {
  HANDLE heap = GetProcessHeap();
  int other = 0;
  // Null counts as success for freeing and validating, but reallocating null fails; it does not
  // act as an allocation the way realloc does.
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
  EXPECT_TRUE(HeapValidate(heap, 0, nullptr));
  EXPECT_EQ(HeapReAlloc(heap, 0, nullptr, 8), nullptr);
  EXPECT_EQ(HeapAlloc(&other, 0, 8), nullptr);
  void* p = HeapAlloc(heap, 0, 8);
  // A wrong heap handle must leave the block allocated, which the successful free on the next line
  // proves.
  EXPECT_FALSE(HeapFree(&other, 0, p));
  EXPECT_TRUE(HeapFree(heap, 0, p));
}

TEST(HeapTest, ThreadsAllocateAndFreeEachOthersBlocks) {
  HANDLE heap = GetProcessHeap();
  constexpr int kThreads = 4, kBlocks = 2000;
  // The outer vector is sized up front and each thread appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<void*>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) made[t].push_back(HeapAlloc(heap, 0, 1 + i % 64));
    });
  // Joining here completes every list before another thread reads it.
  for (auto& th : threads) th.join();
  threads.clear();
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread frees its neighbour's list, with thread 3 wrapping round to list 0, so every
      // block is freed exactly once and never by the thread that made it.
      for (void* p : made[(t + 1) % kThreads])
        if (!HeapFree(heap, 0, p)) ++failures[t];
    });
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// ---------------------------------------------------------------------------------------
// Global memory

TEST(GlobalMemoryTest, FixedHandleIsTheAddress) {
  HGLOBAL h = GlobalAlloc(GMEM_FIXED, 10);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalLock(h), static_cast<void*>(h));
  // A fixed block keeps no lock count, so unlocking reports that no lock remains.
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GlobalSize(h), 10u);
  // The bytes are zero although the flags did not ask for it.
  EXPECT_TRUE(AllBytesAre(h, 10, 0));
  EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemoryTest, MovableBlockCountsLocks) {
  HGLOBAL h = GlobalAlloc(GHND, 0);
  ASSERT_NE(h, nullptr);
  void* p = GlobalLock(h);
  EXPECT_NE(p, nullptr);  // also for size 0
  EXPECT_NE(p, static_cast<void*>(h));
  EXPECT_EQ(GlobalLock(h), p);
  // The result tells whether locks remain: two locks go to one (true), then to none (false), and a
  // further call stays at none.
  EXPECT_TRUE(GlobalUnlock(h));   // still locked once
  EXPECT_FALSE(GlobalUnlock(h));  // now unlocked
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemoryTest, MovableReAllocKeepsHandleAndContentsWithZeroGrowth) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4);
  std::memcpy(GlobalLock(h), "abcd", 4);
  GlobalUnlock(h);
  // The handle survives the resize but the address may not, so the block is locked again to reach
  // its bytes.
  EXPECT_EQ(GlobalReAlloc(h, 100000, 0), h);
  EXPECT_EQ(GlobalSize(h), 100000u);
  auto* p = static_cast<char*>(GlobalLock(h));
  EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
  EXPECT_TRUE(AllBytesAre(p + 4, 100000 - 4, 0));
  GlobalUnlock(h);
  // Shrinking and growing again shows zeros, not the old bytes.
  EXPECT_EQ(GlobalReAlloc(h, 2, 0), h);
  EXPECT_EQ(GlobalReAlloc(h, 4, 0), h);
  p = static_cast<char*>(GlobalLock(h));
  EXPECT_EQ(std::memcmp(p, "ab\0\0", 4), 0);
  GlobalUnlock(h);
  EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemoryTest, BlocksThatMustNotMoveGrowOnlyWhenAllowed) {
  HGLOBAL fixed = GlobalAlloc(GMEM_FIXED, 8);
  std::memcpy(fixed, "12345678", 8);
  // Without GMEM_MOVEABLE the block may not change address, so growth to 1 MiB is refused and the
  // old block stays valid at 8 bytes.
  EXPECT_EQ(GlobalReAlloc(fixed, 1 << 20, 0), nullptr);
  EXPECT_EQ(GlobalSize(fixed), 8u);
  // For a fixed block the handle is the address, so moving it can change the handle; from here on
  // only the returned one may be used.
  HGLOBAL moved = GlobalReAlloc(fixed, 1 << 20, GMEM_MOVEABLE);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(std::memcmp(moved, "12345678", 8), 0);
  EXPECT_EQ(GlobalLock(moved), static_cast<void*>(moved));
  EXPECT_EQ(GlobalFree(moved), nullptr);

  HGLOBAL movable = GlobalAlloc(GMEM_MOVEABLE, 8);
  GlobalLock(movable);
  // A held lock pins the block in the same way. Passing GMEM_MOVEABLE lifts that, and the handle
  // stays the same, but a pointer from the earlier lock may then be stale.
  EXPECT_EQ(GlobalReAlloc(movable, 1 << 20, 0), nullptr);
  EXPECT_EQ(GlobalReAlloc(movable, 1 << 20, GMEM_MOVEABLE), movable);
  GlobalUnlock(movable);
  EXPECT_EQ(GlobalFree(movable), nullptr);
}

TEST(GlobalMemoryTest, UnknownHandles) {
  int local = 0;
  auto* unknown = reinterpret_cast<HGLOBAL>(&local);
  EXPECT_EQ(GlobalLock(unknown), nullptr);
  EXPECT_EQ(GlobalSize(unknown), 0u);
  EXPECT_EQ(GlobalReAlloc(unknown, 4, GMEM_MOVEABLE), nullptr);
  // GlobalFree returns null on success and the handle itself on failure, so freeing null also
  // returns null.
  EXPECT_EQ(GlobalFree(unknown), unknown);
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 1);
  EXPECT_EQ(GlobalFree(h), nullptr);
  EXPECT_EQ(GlobalFree(h), h);
}

}  // namespace
