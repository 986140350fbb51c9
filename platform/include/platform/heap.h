// The process heap and global memory blocks.
//
// Process heap: blocks that cross component boundaries (transport answers, item data) come
// from here and are freed by whoever receives them. The heap knows every block it handed
// out: HeapFree, HeapSize and HeapReAlloc of any other pointer do nothing and report failure,
// without reading or writing that memory, so a receiver may hand back a pointer of unknown
// origin safely. The heap does not set the thread's last error.
//
// Global memory: fixed blocks (the handle is the block's address) and movable blocks (an
// opaque handle; GlobalLock gives the address and counts locks). Streams over global memory
// are in oleauto.h (CreateStreamOnHGlobal). Every byte of a global block is zero until
// written.
//
// All functions are thread-safe and never block beyond a short internal lock. The contents of
// a block are the caller's to synchronise.
#pragma once

#include "platform/types.h"

constexpr DWORD HEAP_NO_SERIALIZE = 0x1;  // accepted and ignored: the heap is always serialised
constexpr DWORD HEAP_ZERO_MEMORY = 0x8;

// The one heap of the process; never null, never to be destroyed.
ORB_API HANDLE GetProcessHeap();

// A new block of `size` bytes (0 is allowed and gives a unique block), zero-filled with
// HEAP_ZERO_MEMORY. Null when memory runs out or `heap` is not the process heap.
ORB_API void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size);
// Resizes a block, moving it when needed; the first min(old, new) bytes are kept and, with
// HEAP_ZERO_MEMORY, bytes past the old size are zero. Returns the (possibly new) address; on
// failure null, and the old block stays valid and unchanged. Null for a null or foreign
// `mem` (which is not touched).
ORB_API void* HeapReAlloc(HANDLE heap, DWORD flags, void* mem, SIZE_T size);
// Frees a block. TRUE_ for a block of this heap and for null; FALSE_ (and nothing happens)
// for any other pointer, including one already freed.
ORB_API BOOL HeapFree(HANDLE heap, DWORD flags, void* mem);
// The size asked for when the block was (re)allocated; (SIZE_T)-1 for a foreign pointer.
ORB_API SIZE_T HeapSize(HANDLE heap, DWORD flags, const void* mem);
// TRUE_ when `mem` is a live block of the heap; with `mem` null, TRUE_ when `heap` is the
// process heap.
ORB_API BOOL HeapValidate(HANDLE heap, DWORD flags, const void* mem);

struct HGLOBAL__;
using HGLOBAL = HGLOBAL__*;

constexpr UINT GMEM_FIXED = 0x0;
constexpr UINT GMEM_MOVEABLE = 0x2;
constexpr UINT GMEM_ZEROINIT = 0x40;  // accepted; blocks are always zero-filled
constexpr UINT GMEM_MODIFY = 0x80;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// A new block of `size` bytes (0 allowed). GMEM_FIXED: the handle is the block's address.
// GMEM_MOVEABLE: an opaque handle; the address comes from GlobalLock. Null when memory runs
// out.
ORB_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T size);
// The block's address (never null for a live block, even of size 0); for a movable block the
// lock count goes up by one. Null for an unknown handle.
ORB_API void* GlobalLock(HGLOBAL h);
// Movable blocks: lowers the lock count; TRUE_ while the block stays locked, FALSE_ when it
// is now unlocked (or was not locked, or the handle is unknown). Fixed blocks: FALSE_.
ORB_API BOOL GlobalUnlock(HGLOBAL h);
// The block's size in bytes; 0 for an unknown handle.
ORB_API SIZE_T GlobalSize(HGLOBAL h);
// Resizes a block; new bytes are zero. A fixed block, or a locked movable block, may move
// only when `flags` has GMEM_MOVEABLE (a moved fixed block gets a new handle: its new
// address); otherwise it is resized in place or the call fails. An unlocked movable block
// keeps its handle and may move freely. GMEM_MODIFY changes nothing and returns `h`.
// Returns the block's handle, or null on failure (the block is then unchanged).
ORB_API HGLOBAL GlobalReAlloc(HGLOBAL h, SIZE_T size, UINT flags);
// Frees the block (locked or not). Null on success; `h` itself for an unknown handle.
ORB_API HGLOBAL GlobalFree(HGLOBAL h);
