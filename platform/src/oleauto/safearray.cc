// SAFEARRAY descriptors and their data.
//
// A descriptor is one calloc block: 16 bytes in front (the VARTYPE as a 32-bit value in the
// last 4 of them, which is where FADF_HAVEVARTYPE says it is), then the SAFEARRAY with its
// cDims bounds. The data is a separate calloc block of at least one byte, so pvData is never
// null while the array has data. What an element owns is decided by the FADF_BSTR /
// FADF_UNKNOWN / FADF_VARIANT flags, as for any SAFEARRAY.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/oleauto.h"

namespace {

// The SAFEARRAY starts 16 bytes into the block, which preserves the alignment calloc gives.
constexpr std::size_t kFront = 16;
// Data with one of these flags did not come from AllocData, so it must not reach free or realloc.
constexpr USHORT kForeignData = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::ptrdiff_t>::max();

enum class Kind { kPlain, kBstr, kUnknown, kVariant };

struct TypeInfo {
  ULONG size;  // 0: not an element type
  USHORT features;
};

// A size of 0 makes SafeArrayCreate refuse the type. The feature flag returned here later decides
// how elements are copied and released.
TypeInfo InfoOf(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return {1, 0};
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return {2, 0};
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4:
      return {4, 0};
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
      return {8, 0};
    case VT_BSTR:
      return {sizeof(BSTR), FADF_BSTR};
    case VT_UNKNOWN:
      return {sizeof(IUnknown*), FADF_UNKNOWN};
    case VT_VARIANT:
      return {sizeof(VARIANT), FADF_VARIANT};
    default:
      return {0, 0};
  }
}

// The element kind, or false when the flags claim pointers of the wrong size.
bool KindOf(const SAFEARRAY* psa, Kind* kind) {
  // The size test matters because the element helpers cast each slot to a pointer or VARIANT; with
  // another cbElements they would read across slots.
  if (psa->fFeatures & FADF_BSTR) {
    *kind = Kind::kBstr;
    return psa->cbElements == sizeof(BSTR);
  }
  // IDispatch derives from IUnknown, so AddRef and Release work the same for both flags.
  if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    *kind = Kind::kUnknown;
    return psa->cbElements == sizeof(IUnknown*);
  }
  if (psa->fFeatures & FADF_VARIANT) {
    *kind = Kind::kVariant;
    return psa->cbElements == sizeof(VARIANT);
  }
  *kind = Kind::kPlain;
  return true;
}

// cLocks is a plain field of a public struct; atomic_ref makes its updates atomic. Touching the
// field directly elsewhere would race with them.
std::atomic_ref<ULONG> LockCount(SAFEARRAY* psa) { return std::atomic_ref<ULONG>(psa->cLocks); }
bool IsLocked(SAFEARRAY* psa) { return LockCount(psa).load(std::memory_order_acquire) != 0; }

// One empty dimension makes the whole count 0.
std::uint64_t ElementCount(const SAFEARRAY* psa) {
  std::uint64_t n = 1;
  for (USHORT d = 0; d < psa->cDims; ++d) n *= psa->rgsabound[d].cElements;
  return n;  // bounded at creation: n * cbElements <= kMaxBytes
}

// Checks a bound list (in SafeArrayCreate order) and gives its element count; false when an
// upper bound leaves the LONG range or the data would be too large.
bool CountElements(const SAFEARRAYBOUND* bounds, UINT cDims, ULONG cbElements,
                   std::uint64_t* count) {
  std::uint64_t n = 1;
  for (UINT d = 0; d < cDims; ++d) {
    // The upper bound is inclusive and worked out in 64 bits. Lower bound 1 with 2147483647
    // elements ends exactly at the LONG maximum and passes; one more element fails. An empty
    // dimension at 0 ends at -1, which is fine.
    std::int64_t upper = std::int64_t{bounds[d].lLbound} + bounds[d].cElements - 1;
    if (upper > std::numeric_limits<LONG>::max()) return false;
    // Dividing the limit avoids an overflowing product. Zero is skipped as a divisor, and once `n`
    // is 0 it stays 0.
    if (bounds[d].cElements != 0 && n > kMaxBytes / bounds[d].cElements) return false;
    n *= bounds[d].cElements;
  }
  if (cbElements != 0 && n > kMaxBytes / cbElements) return false;
  *count = n;
  return true;
}

SAFEARRAY* AllocDescriptor(UINT cDims, VARTYPE vt) {
  // Using offsetof counts exactly cDims bounds, however many the struct itself declares. Two
  // dimensions add 16 bytes of bounds.
  std::size_t bytes = kFront + offsetof(SAFEARRAY, rgsabound) + cDims * sizeof(SAFEARRAYBOUND);
  // The zero fill matters: cLocks starts unlocked, and pvData stays null until the caller sets it.
  auto* block = static_cast<char*>(std::calloc(1, bytes));
  if (!block) return nullptr;
  std::uint32_t vt32 = vt;
  // Lands in bytes 12 to 15 of the block, directly before the descriptor, where
  // SafeArrayGetVartype reads it.
  std::memcpy(block + kFront - sizeof vt32, &vt32, sizeof vt32);
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kFront);
  psa->cDims = static_cast<USHORT>(cDims);
  return psa;
}

// Steps back to the start of the calloc block, so it only fits descriptors made by
// AllocDescriptor.
void FreeDescriptor(SAFEARRAY* psa) { std::free(reinterpret_cast<char*>(psa) - kFront); }

// Zeroed memory is a valid start for each kind: null strings, null interfaces, VT_EMPTY variants.
void* AllocData(std::uint64_t bytes) { return std::calloc(1, bytes ? bytes : 1); }

// String and interface slots are left null, so clearing one twice does no harm.
void ClearElement(Kind kind, void* e) {
  switch (kind) {
    case Kind::kBstr:
      SysFreeString(*static_cast<BSTR*>(e));
      *static_cast<BSTR*>(e) = nullptr;
      break;
    case Kind::kUnknown:
      if (auto* unk = *static_cast<IUnknown**>(e)) unk->Release();
      *static_cast<IUnknown**>(e) = nullptr;
      break;
    case Kind::kVariant:
      VariantClear(static_cast<VARIANT*>(e));  // a nested locked array stays where it is
      break;
    case Kind::kPlain:
      break;
  }
}

// Covers `from` up to but not including `to`: shrinking a vector from 5 to 3 elements clears 3 and
// 4. Plain data owns nothing and is not walked.
void ClearRange(Kind kind, void* data, ULONG cb, std::uint64_t from, std::uint64_t to) {
  if (kind == Kind::kPlain) return;
  for (std::uint64_t i = from; i < to; ++i) ClearElement(kind, static_cast<char*>(data) + i * cb);
}

BSTR CopyBstr(BSTR b) {
  // Null stands for both a null source and a failed allocation, so callers must check the source
  // to tell them apart.
  return b ? SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b)) : nullptr;
}

// Copies element `src` into uninitialised storage `dst`.
HRESULT CopyElement(Kind kind, ULONG cb, const void* src, void* dst) {
  // Whatever `dst` held is overwritten without being released. SafeArrayPutElement therefore
  // replaces live elements with its own switch.
  switch (kind) {
    case Kind::kBstr: {
      BSTR from = *static_cast<const BSTR*>(src);
      BSTR copy = CopyBstr(from);
      if (from && !copy) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(dst) = copy;
      return S_OK;
    }
    case Kind::kUnknown: {
      IUnknown* unk = *static_cast<IUnknown* const*>(src);
      if (unk) unk->AddRef();
      *static_cast<IUnknown**>(dst) = unk;
      return S_OK;
    }
    case Kind::kVariant:
      // VariantCopy clears its destination first; without this it would try to free whatever bytes
      // happen to be there.
      VariantInit(static_cast<VARIANT*>(dst));
      return VariantCopy(static_cast<VARIANT*>(dst), static_cast<const VARIANT*>(src));
    case Kind::kPlain:
      std::memcpy(dst, src, cb);
      return S_OK;
  }
  return E_UNEXPECTED;
}

// The byte offset of an element; DISP_E_BADINDEX when an index is out of its bounds.
HRESULT OffsetOf(const SAFEARRAY* psa, const LONG* rgIndices, std::uint64_t* offset) {
  // The first index varies fastest, and bounds are stored in reverse, hence the mirrored
  // subscript. With bounds of 3 elements from 0 and 4 from 1, indices {2, 3} give 2, then 2 + 2 *
  // 3 = 8; at 4 bytes each the offset is 32.
  std::uint64_t at = 0, stride = 1;
  for (USHORT d = 0; d < psa->cDims; ++d) {
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
    // In 64 bits, since the difference of two LONGs can overflow, as with index 2147483647 and
    // lower bound -1.
    std::int64_t rel = std::int64_t{rgIndices[d]} - b.lLbound;
    if (rel < 0 || rel >= std::int64_t{b.cElements}) return DISP_E_BADINDEX;
    at += static_cast<std::uint64_t>(rel) * stride;
    stride *= b.cElements;
  }
  *offset = at * psa->cbElements;
  return S_OK;
}

// Holds a lock on the array for one element access.
class ScopedArrayLock {
 public:
  // The result can be ignored: a null array is the only failure, and ElementAt has ruled that out
  // before a lock is made.
  explicit ScopedArrayLock(SAFEARRAY* psa) : psa_(psa) { SafeArrayLock(psa_); }
  ~ScopedArrayLock() { SafeArrayUnlock(psa_); }
  ScopedArrayLock(const ScopedArrayLock&) = delete;
  ScopedArrayLock& operator=(const ScopedArrayLock&) = delete;

 private:
  SAFEARRAY* psa_;
};

// Finds the element for Get/PutElement.
HRESULT ElementAt(SAFEARRAY* psa, const LONG* rgIndices, Kind* kind, char** element) {
  // `rgIndices` must hold cDims entries; the count cannot be checked here.
  if (!psa || !rgIndices || !KindOf(psa, kind)) return E_INVALIDARG;
  std::uint64_t offset = 0;
  if (HRESULT hr = OffsetOf(psa, rgIndices, &offset); FAILED(hr)) return hr;
  // The data is null once SafeArrayDestroyData has run, although the bounds still look valid.
  if (!psa->pvData) return E_INVALIDARG;
  *element = static_cast<char*>(psa->pvData) + offset;
  return S_OK;
}

}  // namespace

ORB_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) {
  TypeInfo info = InfoOf(vt);
  // cDims is stored as a USHORT, so a larger count would be cut off.
  if (info.size == 0 || cDims == 0 || cDims > 0xFFFF || !rgsabound) return nullptr;
  std::uint64_t count = 0;
  if (!CountElements(rgsabound, cDims, info.size, &count)) return nullptr;
  SAFEARRAY* psa = AllocDescriptor(cDims, vt);
  if (!psa) return nullptr;
  psa->pvData = AllocData(count * info.size);
  if (!psa->pvData) {
    FreeDescriptor(psa);
    return nullptr;
  }
  psa->fFeatures = FADF_HAVEVARTYPE | info.features;
  psa->cbElements = info.size;
  // Bounds are stored in reverse, which puts the last dimension at rgsabound[0], the one
  // SafeArrayRedim changes.
  for (UINT d = 0; d < cDims; ++d) psa->rgsabound[cDims - 1 - d] = rgsabound[d];
  return psa;
}

ORB_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  // The struct takes the count first, the opposite of the parameter order.
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

ORB_API HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (IsLocked(psa)) return DISP_E_ARRAYISLOCKED;
  if (!psa->pvData) return S_OK;
  Kind kind;
  // If the flags and element size disagree, the elements are left unreleased rather than read as
  // pointers.
  if (KindOf(psa, &kind)) ClearRange(kind, psa->pvData, psa->cbElements, 0, ElementCount(psa));
  // Foreign data has its elements released, but the block and pvData stay for whoever owns them.
  if (!(psa->fFeatures & kForeignData)) {
    std::free(psa->pvData);
    psa->pvData = nullptr;
  }
  return S_OK;
}

ORB_API HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  // A locked array comes back with DISP_E_ARRAYISLOCKED and nothing freed, so the caller still
  // owns it and can try again.
  if (HRESULT hr = SafeArrayDestroyData(psa); FAILED(hr)) return hr;
  FreeDescriptor(psa);
  return S_OK;
}

ORB_API UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

ORB_API UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

ORB_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  // Dimensions are numbered from 1: in a two-dimensional array, 1 reads rgsabound[1] and 2 reads
  // rgsabound[0].
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

ORB_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  // The result is inclusive: 5 elements from 0 give 4, and an empty dimension from 0 gives -1.
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(std::int64_t{b.lLbound} + b.cElements - 1);
  return S_OK;
}

ORB_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  // The recorded type wins; the flags are a fallback that can only name types owning something. A
  // plain array without a record fails and leaves `*pvt` alone, which SafeArrayCopy relies on.
  if (psa->fFeatures & FADF_HAVEVARTYPE) {
    std::uint32_t vt32;
    std::memcpy(&vt32, reinterpret_cast<const char*>(psa) - sizeof vt32, sizeof vt32);
    *pvt = static_cast<VARTYPE>(vt32);
  } else if (psa->fFeatures & FADF_BSTR) {
    *pvt = VT_BSTR;
  } else if (psa->fFeatures & FADF_UNKNOWN) {
    *pvt = VT_UNKNOWN;
  } else if (psa->fFeatures & FADF_VARIANT) {
    *pvt = VT_VARIANT;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

ORB_API HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  // Locks nest, so each one needs its own unlock before the array can be destroyed or resized.
  LockCount(psa).fetch_add(1, std::memory_order_acq_rel);
  return S_OK;
}

ORB_API HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  auto count = LockCount(psa);
  ULONG cur = count.load(std::memory_order_relaxed);
  // A plain subtraction would turn an unmatched unlock into 4294967295 locks. The failed exchange
  // reloads `cur`, so the zero test is repeated on each round.
  do {
    if (cur == 0) return E_UNEXPECTED;
  } while (!count.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel));
  return S_OK;
}

ORB_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  // This succeeds and holds the lock even when the data was destroyed and the pointer is null, so
  // the caller still owes an unlock.
  SafeArrayLock(psa);
  *ppvData = psa->pvData;
  return S_OK;
}

ORB_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

ORB_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
  if (!pv) return E_INVALIDARG;
  Kind kind;
  char* element = nullptr;
  if (HRESULT hr = ElementAt(psa, rgIndices, &kind, &element); FAILED(hr)) return hr;
  ScopedArrayLock lock(psa);
  // The caller owns the copy and must free the string, release the interface or clear the VARIANT.
  // Old content of `*pv` is not released.
  return CopyElement(kind, psa->cbElements, element, pv);
}

ORB_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
  Kind kind;
  char* element = nullptr;
  if (HRESULT hr = ElementAt(psa, rgIndices, &kind, &element); FAILED(hr)) return hr;
  // BSTR and IUnknown elements are passed as the value itself, which may be null.
  if (!pv && kind != Kind::kBstr && kind != Kind::kUnknown) return E_INVALIDARG;
  ScopedArrayLock lock(psa);
  switch (kind) {
    case Kind::kBstr: {
      auto from = static_cast<BSTR>(pv);
      // Copied before the old string is freed: a failure leaves the element intact, and `pv` may
      // be the stored string itself.
      BSTR copy = CopyBstr(from);
      if (from && !copy) return E_OUTOFMEMORY;
      SysFreeString(*reinterpret_cast<BSTR*>(element));
      *reinterpret_cast<BSTR*>(element) = copy;
      return S_OK;
    }
    case Kind::kUnknown: {
      auto* unk = static_cast<IUnknown*>(pv);
      if (unk) unk->AddRef();  // before the Release: it may be the same object
      IUnknown* old = std::exchange(*reinterpret_cast<IUnknown**>(element), unk);
      // Released only after the slot holds the new pointer, so code run by the Release never finds
      // the old one there.
      if (old) old->Release();
      return S_OK;
    }
    case Kind::kVariant:
      // VariantCopy releases the old value itself, after the copy has succeeded.
      return VariantCopy(reinterpret_cast<VARIANT*>(element), static_cast<const VARIANT*>(pv));
    case Kind::kPlain:
      std::memcpy(element, pv, psa->cbElements);
      return S_OK;
  }
  return E_UNEXPECTED;
}

ORB_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  Kind kind;
  if (psa->cDims == 0 || !KindOf(psa, &kind)) return E_INVALIDARG;
  VARTYPE vt = 0;
  SafeArrayGetVartype(psa, &vt);  // stays 0 when the array does not record one
  SAFEARRAY* copy = AllocDescriptor(psa->cDims, vt);
  if (!copy) return E_OUTOFMEMORY;
  // The copy's data comes from AllocData, so the foreign flags must go or it would never be freed.
  // FADF_FIXEDSIZE is kept, so the copy of a fixed array cannot be resized either.
  copy->fFeatures = psa->fFeatures & ~kForeignData;
  copy->cbElements = psa->cbElements;
  std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
  // A source without data gives a copy without data, with the same bounds.
  if (psa->pvData) {
    std::uint64_t count = ElementCount(psa);
    copy->pvData = AllocData(count * psa->cbElements);
    if (!copy->pvData) {
      FreeDescriptor(copy);
      return E_OUTOFMEMORY;
    }
    if (kind == Kind::kPlain) {
      std::memcpy(copy->pvData, psa->pvData, count * psa->cbElements);
    } else {
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t at = i * psa->cbElements;
        HRESULT hr = CopyElement(kind, psa->cbElements, static_cast<char*>(psa->pvData) + at,
                                 static_cast<char*>(copy->pvData) + at);
        if (FAILED(hr)) {
          SafeArrayDestroy(copy);  // elements not reached yet are zero: nothing to free
          return hr;
        }
      }
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

ORB_API HRESULT SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* psaboundNew) {
  if (!psa || !psaboundNew || psa->cDims == 0) return E_INVALIDARG;
  if (psa->fFeatures & (FADF_FIXEDSIZE | kForeignData)) return E_INVALIDARG;
  if (IsLocked(psa)) return DISP_E_ARRAYISLOCKED;
  Kind kind;
  // An element size of 0 would divide by zero in the limit check below.
  if (!KindOf(psa, &kind) || psa->cbElements == 0) return E_INVALIDARG;
  // The last dimension varies slowest, so the elements kept are a prefix of the data.
  std::uint64_t rest = 1;
  // Starts at 1 because rgsabound[0] is the dimension being resized. A 3 by 4 array is stored as
  // {4, 3}: `rest` is 3 and the old count 12, and a new bound of 2 keeps 6.
  for (USHORT d = 1; d < psa->cDims; ++d) rest *= psa->rgsabound[d].cElements;
  std::uint64_t oldCount = rest * psa->rgsabound[0].cElements;
  std::uint64_t newCount = 0;
  // With one dimension and size 1 this mainly checks the upper bound; the real byte size is
  // checked next.
  if (!CountElements(psaboundNew, 1, 1, &newCount)) return E_INVALIDARG;
  if (newCount != 0 && rest > kMaxBytes / psa->cbElements / newCount) return E_OUTOFMEMORY;
  newCount *= rest;
  const ULONG cb = psa->cbElements;
  if (!psa->pvData) {
    psa->pvData = AllocData(newCount * cb);
    if (!psa->pvData) return E_OUTOFMEMORY;
  } else if (newCount < oldCount) {
    // Elements must be released while they are still in the block; after the realloc they cannot
    // be reached.
    ClearRange(kind, psa->pvData, cb, newCount, oldCount);
    // A failed shrink keeps the larger block, which is still correct.
    if (void* p = std::realloc(psa->pvData, newCount ? newCount * cb : 1)) psa->pvData = p;
  } else if (newCount > oldCount) {
    void* p = std::realloc(psa->pvData, newCount * cb);
    // realloc leaves the old block valid on failure, and the bounds have not changed yet.
    if (!p) return E_OUTOFMEMORY;
    // realloc does not clear the added part, and stray bytes there would later be released as
    // pointers.
    std::memset(static_cast<char*>(p) + oldCount * cb, 0, (newCount - oldCount) * cb);
    psa->pvData = p;
  }
  // Set last, once the data fits. An equal count still gets here, so the lower bound alone can
  // change.
  psa->rgsabound[0] = *psaboundNew;
  return S_OK;
}
