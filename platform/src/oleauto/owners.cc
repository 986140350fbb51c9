// Out-of-line parts of the owners and the byte / text array helpers.
#include "platform/owners.h"

#include <cstring>
#include <stdexcept>

namespace platform {

namespace {

// Copies by byte length, so embedded nulls and an odd last byte survive. A null source gives null,
// which is not a failure; running out of memory throws.
BSTR CopyOrThrow(BSTR b) {
  if (!b) return nullptr;
  BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b));
  if (!copy) throw std::bad_alloc();
  return copy;
}

// Expects a failed `hr`. Anything but E_OUTOFMEMORY ends as invalid_argument: a type VariantCopy
// does not know, but also a destination whose old array is still locked.
void ThrowCopyFailure(HRESULT hr) {
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  throw std::invalid_argument("VARIANT cannot be copied");
}

// Checks that `psa` is a one-dimensional array of `vt` and holds its data under a lock
// until the reader goes.
class ArrayReader {
 public:
  ArrayReader() = default;
  // A copy would unlock the same array a second time.
  ArrayReader(const ArrayReader&) = delete;
  ArrayReader& operator=(const ArrayReader&) = delete;
  ~ArrayReader() {
    if (locked_) SafeArrayUnaccessData(locked_);
  }

  // The element size is compared as well as the type, because the readers step through the data
  // with their own element type.
  HRESULT Open(SAFEARRAY* psa, VARTYPE vt, ULONG elementSize) {
    if (!psa) return E_INVALIDARG;
    VARTYPE actual = 0;
    if (FAILED(SafeArrayGetVartype(psa, &actual)) || actual != vt || psa->cDims != 1 ||
        psa->cbElements != elementSize)
      return DISP_E_TYPEMISMATCH;
    count_ = psa->rgsabound[0].cElements;
    // An empty array opens without a lock and leaves data() null, so readers may only use the
    // pointer together with count().
    if (count_ == 0) return S_OK;
    if (FAILED(SafeArrayAccessData(psa, &data_))) return E_INVALIDARG;
    // Recorded before the null test below, so the destructor also undoes the lock when that test
    // fails.
    locked_ = psa;
    return data_ ? S_OK : E_INVALIDARG;  // null: the array's data was destroyed
  }

  ULONG count() const { return count_; }
  const void* data() const { return data_; }

 private:
  SAFEARRAY* locked_ = nullptr;
  void* data_ = nullptr;
  ULONG count_ = 0;
};

// Callers pass the maker's result as `hr`; `psa` is a reference, so it is already filled when the
// body runs. On failure `out` stays as the caller left it.
HRESULT WrapInVariant(HRESULT hr, SafeArrayPtr& psa, VARTYPE vt, Variant& out) {
  if (FAILED(hr)) return hr;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | vt;
  // From here the VARIANT owns the array, and `out` takes it over with the next call.
  v.parray = psa.Detach();
  out.Attach(v);
  return S_OK;
}

// An exact match refuses VT_BYREF arrays too, whose union member is not the array itself.
bool HasArrayOf(const VARIANT& v, VARTYPE vt) { return v.vt == (VT_ARRAY | vt) && v.parray; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Bstr

Bstr::Bstr(std::u16string_view text) {
  // The length prefix of a BSTR counts bytes in 32 bits, so with 2-byte characters 2147483647 is
  // the longest text let through.
  if (text.size() > UINT32_MAX / sizeof(OLECHAR)) throw std::bad_alloc();
  b_ = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!b_) throw std::bad_alloc();
}

Bstr::Bstr(const Bstr& o) : b_(CopyOrThrow(o.b_)) {}

Bstr& Bstr::operator=(const Bstr& o) {
  // The copy is made before Attach frees the old string, so a throw leaves this object unchanged.
  if (this != &o) Attach(CopyOrThrow(o.b_));
  return *this;
}

Bstr& Bstr::operator=(Bstr&& o) noexcept {
  if (this != &o) Attach(o.Detach());
  return *this;
}

void Bstr::reset() noexcept { Attach(nullptr); }

void Bstr::Attach(BSTR b) noexcept {
  // Attaching the pointer already held must not free it.
  if (b_ != b) SysFreeString(b_);
  b_ = b;
}

BSTR* Bstr::put() noexcept {
  // The callee will overwrite the pointer, so the old string has to be freed first or it would
  // leak.
  reset();
  return &b_;
}

BSTR Bstr::Copy() const { return CopyOrThrow(b_); }

// ---------------------------------------------------------------------------------------
// Variant

Variant::Variant(const Variant& o) {
  // VariantCopy clears its destination, so `v_` must hold a valid type before the call.
  VariantInit(&v_);
  if (HRESULT hr = VariantCopy(&v_, &o.v_); FAILED(hr)) ThrowCopyFailure(hr);
}

Variant::Variant(Variant&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }

Variant& Variant::operator=(const Variant& o) {
  // Self-assignment ends early inside VariantCopy. On failure the old value is still held, since
  // the copy is made before the destination is cleared.
  if (HRESULT hr = VariantCopy(&v_, &o.v_); FAILED(hr)) ThrowCopyFailure(hr);
  return *this;
}

Variant& Variant::operator=(Variant&& o) noexcept {
  if (this != &o) Attach(o.Detach());
  return *this;
}

Variant Variant::FromInt32(LONG value) noexcept {
  Variant v;
  v.v_.vt = VT_I4;
  v.v_.lVal = value;
  return v;
}

Variant Variant::FromUnknown(IUnknown* unk) noexcept {
  Variant v;
  // Takes a reference of its own; the caller keeps its one. Null gives a VT_UNKNOWN holding null,
  // not an empty Variant.
  if (unk) unk->AddRef();
  v.v_.vt = VT_UNKNOWN;
  v.v_.punkVal = unk;
  return v;
}

Variant Variant::FromString(std::u16string_view text) {
  Bstr b(text);
  Variant v;
  v.v_.vt = VT_BSTR;
  v.v_.bstrVal = b.Detach();
  return v;
}

// Takes over what `v` owns without copying, so the caller must not clear `v` afterwards.
void Variant::Attach(const VARIANT& v) noexcept {
  reset();
  v_ = v;
}

VARIANT Variant::Detach() noexcept {
  VARIANT v = v_;
  VariantInit(&v_);
  return v;
}

// ---------------------------------------------------------------------------------------
// Arrays

HRESULT MakeByteArray(std::span<const BYTE> bytes, SafeArrayPtr& out) noexcept {
  out.reset();
  if (bytes.size() > UINT32_MAX) return E_OUTOFMEMORY;
  SafeArrayPtr psa(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size())));
  if (!psa) return E_OUTOFMEMORY;
  // memcpy must not be given the null pointer an empty span may hold, even for 0 bytes.
  if (!bytes.empty()) std::memcpy(psa.get()->pvData, bytes.data(), bytes.size());
  out = std::move(psa);
  return S_OK;
}

HRESULT MakeStringArray(std::span<const std::u16string> texts, SafeArrayPtr& out) noexcept {
  out.reset();
  if (texts.size() > UINT32_MAX) return E_OUTOFMEMORY;
  SafeArrayPtr psa(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size())));
  if (!psa) return E_OUTOFMEMORY;
  // The new elements are zeroed, so those not reached on an early return are null strings.
  auto* elements = static_cast<BSTR*>(psa.get()->pvData);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].size() > UINT32_MAX / sizeof(OLECHAR)) return E_OUTOFMEMORY;
    elements[i] = SysAllocStringLen(texts[i].data(), static_cast<UINT>(texts[i].size()));
    if (!elements[i]) return E_OUTOFMEMORY;  // psa frees what was made so far
  }
  out = std::move(psa);
  return S_OK;
}

HRESULT ReadByteArray(SAFEARRAY* psa, std::vector<BYTE>& out) noexcept {
  ArrayReader r;
  if (HRESULT hr = r.Open(psa, VT_UI1, 1); FAILED(hr)) return hr;
  try {
    const auto* p = static_cast<const BYTE*>(r.data());
    out.assign(p, p + r.count());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT ReadStringArray(SAFEARRAY* psa, std::vector<std::u16string>& out) noexcept {
  ArrayReader r;
  if (HRESULT hr = r.Open(psa, VT_BSTR, sizeof(BSTR)); FAILED(hr)) return hr;
  try {
    // Built aside, so `out` keeps its old content unless every string was copied.
    std::vector<std::u16string> texts;
    texts.reserve(r.count());
    const auto* elements = static_cast<const BSTR*>(r.data());
    for (ULONG i = 0; i < r.count(); ++i) {
      BSTR b = elements[i];
      // A null BSTR reads as an empty string. Passing the length keeps embedded nulls.
      texts.emplace_back(b ? b : u"", SysStringLen(b));
    }
    out = std::move(texts);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT MakeByteArrayVariant(std::span<const BYTE> bytes, Variant& out) noexcept {
  out.reset();
  SafeArrayPtr psa;
  return WrapInVariant(MakeByteArray(bytes, psa), psa, VT_UI1, out);
}

HRESULT MakeStringArrayVariant(std::span<const std::u16string> texts, Variant& out) noexcept {
  out.reset();
  SafeArrayPtr psa;
  return WrapInVariant(MakeStringArray(texts, psa), psa, VT_BSTR, out);
}

HRESULT ReadByteArrayVariant(const VARIANT& v, std::vector<BYTE>& out) noexcept {
  if (!HasArrayOf(v, VT_UI1)) return DISP_E_TYPEMISMATCH;
  return ReadByteArray(v.parray, out);
}

HRESULT ReadStringArrayVariant(const VARIANT& v, std::vector<std::u16string>& out) noexcept {
  if (!HasArrayOf(v, VT_BSTR)) return DISP_E_TYPEMISMATCH;
  return ReadStringArray(v.parray, out);
}

}  // namespace platform
