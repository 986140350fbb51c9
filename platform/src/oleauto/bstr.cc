// BSTRs and task memory.
//
// A BSTR is one malloc block: [u32 byte length][text bytes][0x00 0x00]; the BSTR points at
// the text, 4 bytes into the block.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/oleauto.h"

namespace {

// Allocates and frees BSTRs and plain task memory, both with malloc. AllocBytes lays out a block
// and the SysAlloc functions fill it; BlockOf steps back from the text to the prefix, to free the
// block or read its length. As the length comes from the prefix and not from a scan, a BSTR may
// contain NULs. The SysReAlloc functions build the new string before they free the old one, so a
// failure leaves the caller's BSTR intact.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

char* BlockOf(BSTR b) { return reinterpret_cast<char*>(b) - kPrefix; }

// A BSTR of `byteLength` bytes, uninitialised except for the prefix and the two NULs.
BSTR AllocBytes(std::uint64_t byteLength) {
  if (byteLength > UINT32_MAX) return nullptr;
  // The two extra bytes are the terminator, which the prefix does not count: "ab" takes 4 + 4 + 2
  // = 10 bytes and has prefix 4.
  auto* block = static_cast<char*>(std::malloc(kPrefix + byteLength + 2));
  if (!block) return nullptr;
  auto len = static_cast<std::uint32_t>(byteLength);
  std::memcpy(block, &len, kPrefix);
  block[kPrefix + byteLength] = 0;
  block[kPrefix + byteLength + 1] = 0;
  return reinterpret_cast<BSTR>(block + kPrefix);
}

std::size_t TextLength(const OLECHAR* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

// Size 0 is raised to 1, so a null result means failure.
ORB_API void* CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }

ORB_API void* CoTaskMemRealloc(void* mem, SIZE_T size) {
  // Freed explicitly, because what realloc does with size 0 varies; null is not a failure here.
  if (mem && size == 0) {
    std::free(mem);
    return nullptr;
  }
  return std::realloc(mem, size ? size : 1);
}

ORB_API void CoTaskMemFree(void* mem) { std::free(mem); }

ORB_API BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  std::size_t n = TextLength(text);
  if (n > UINT32_MAX) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(n));
}

ORB_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // Computed in 64 bits: 0x80000000 units make 2^32 bytes, which AllocBytes refuses, where 32 bits
  // would wrap to 0.
  std::uint64_t bytes = std::uint64_t{length} * sizeof(OLECHAR);
  BSTR b = AllocBytes(bytes);
  if (!b) return nullptr;
  if (text)
    std::memcpy(b, text, bytes);
  else
    std::memset(b, 0, bytes);
  return b;
}

ORB_API BSTR SysAllocStringByteLen(const char* bytes, UINT byteLength) {
  BSTR b = AllocBytes(byteLength);
  if (!b) return nullptr;
  if (bytes)
    std::memcpy(b, bytes, byteLength);
  else
    std::memset(b, 0, byteLength);
  return b;
}

ORB_API INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (!bstr) return FALSE_;
  BSTR fresh = nullptr;
  if (text) {
    fresh = SysAllocString(text);  // before the free: `text` may lie inside *bstr
    if (!fresh) return FALSE_;
  }
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE_;
}

ORB_API INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length) {
  if (!bstr) return FALSE_;
  BSTR fresh = SysAllocStringLen(text, length);
  if (!fresh) return FALSE_;
  // Null text means resize: the old contents are kept up to the shorter length. "abc" resized to 5
  // gives "abc" and two NULs, as SysAllocStringLen has zeroed the rest.
  if (!text && *bstr) {
    UINT keep = SysStringLen(*bstr);
    std::memcpy(fresh, *bstr, std::size_t{keep < length ? keep : length} * sizeof(OLECHAR));
  }
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE_;
}

ORB_API void SysFreeString(BSTR bstr) {
  if (bstr) std::free(BlockOf(bstr));
}

ORB_API UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  std::uint32_t len;
  std::memcpy(&len, BlockOf(bstr), kPrefix);
  return len;
}

// Rounds down for an odd byte length, which SysAllocStringByteLen permits: 5 bytes count as 2
// units.
ORB_API UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }
