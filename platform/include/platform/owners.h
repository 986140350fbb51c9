// RAII owners of COM pointers, BSTRs, VARIANTs and SAFEARRAYs, and helpers that build and
// read the two array forms handed to clients: bytes (VT_ARRAY | VT_UI1) and text lists
// (VT_ARRAY | VT_BSTR).
//
// An owner is used by one thread at a time. Constructors and copies that must allocate throw
// std::bad_alloc when memory runs out; everything else is noexcept.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/heap.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace platform {

// Frees a block of the process heap (null allowed).
struct HeapFreeDeleter {
  void operator()(void* block) const noexcept { HeapFree(GetProcessHeap(), 0, block); }
};
// Owns one block of the process heap: the form in which memory crosses component boundaries.
// release() hands it to a receiver, who frees it with HeapFree.
using HeapBlock = std::unique_ptr<BYTE[], HeapFreeDeleter>;

// A new block of `size` bytes holding a copy of `source` (`size` bytes), or zero-filled
// when `source` is null; an empty owner when the heap has no room.
inline HeapBlock HeapBlockCopy(std::size_t size, const void* source) noexcept {
  auto* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
  if (block != nullptr && source != nullptr && size != 0) std::memcpy(block, source, size);
  return HeapBlock(block);
}

}  // namespace platform

namespace platform {

// Holds one reference to a T (an interface).
template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes a new reference to `p` (AddRef); use Attach to adopt one the caller owns.
  explicit ComPtr(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  ComPtr(const ComPtr<U>& o) noexcept : ComPtr(static_cast<T*>(o.get())) {}
  ComPtr& operator=(const ComPtr& o) noexcept {
    ComPtr(o).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    ComPtr(std::move(o)).swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Adopts a reference the caller owns (no AddRef); the old one is released.
  void Attach(T* p) noexcept {
    reset();
    p_ = p;
  }
  // Gives up the reference without releasing it.
  [[nodiscard]] T* Detach() noexcept { return std::exchange(p_, nullptr); }
  // Out-parameter access: releases the current reference; the callee stores an owned one.
  T** put() noexcept {
    reset();
    return &p_;
  }
  // The same for functions that take void** (QueryInterface, class factories); the result is
  // stored when the full expression ends.
  auto put_void() noexcept { return VoidOut{this}; }
  // Hands an AddRef-ed copy to an out-parameter (a null `out` is ignored).
  void CopyTo(T** out) const noexcept {
    if (!out) return;
    if (p_) p_->AddRef();
    *out = p_;
  }
  void swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

  // QueryInterface for U (its IID from InterfaceId<U>). E_POINTER when empty.
  template <class U>
  HRESULT As(ComPtr<U>* out) const noexcept {
    if (!out) return E_POINTER;
    out->reset();
    if (!p_) return E_POINTER;
    return p_->QueryInterface(InterfaceId<U>::value, out->put_void());
  }
  // The same, empty on any failure.
  template <class U>
  ComPtr<U> As() const noexcept {
    ComPtr<U> out;
    As(&out);
    return out;
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  class VoidOut {
   public:
    explicit VoidOut(ComPtr* owner) noexcept : owner_(owner) {}
    VoidOut(const VoidOut&) = delete;
    VoidOut& operator=(const VoidOut&) = delete;
    ~VoidOut() { owner_->Attach(static_cast<T*>(value_)); }
    operator void**() noexcept { return &value_; }

   private:
    ComPtr* owner_;
    void* value_ = nullptr;
  };

  T* p_ = nullptr;
};

// Owns a BSTR (null means the empty text).
class Bstr {
 public:
  Bstr() noexcept = default;
  // A new BSTR holding `text` (embedded NULs kept); the empty text gives a non-null BSTR.
  explicit Bstr(std::u16string_view text);
  Bstr(const Bstr& o);
  Bstr(Bstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bstr& operator=(const Bstr& o);
  Bstr& operator=(Bstr&& o) noexcept;
  ~Bstr() { reset(); }

  BSTR get() const noexcept { return b_; }
  std::u16string_view str() const noexcept { return {b_ ? b_ : u"", length()}; }
  std::size_t length() const noexcept { return SysStringLen(b_); }
  bool empty() const noexcept { return length() == 0; }

  void reset() noexcept;
  // Adopts a BSTR the caller owns; the old one is freed.
  void Attach(BSTR b) noexcept;
  [[nodiscard]] BSTR Detach() noexcept { return std::exchange(b_, nullptr); }
  // Out-parameter access: frees the current BSTR; the callee stores an owned one.
  BSTR* put() noexcept;
  // A new copy for an out-parameter (null stays null); throws std::bad_alloc.
  [[nodiscard]] BSTR Copy() const;

 private:
  BSTR b_ = nullptr;
};

// Owns a VARIANT, cleared when the owner goes.
class Variant {
 public:
  Variant() noexcept { VariantInit(&v_); }
  // Copies through VariantCopy: std::bad_alloc when memory runs out, std::invalid_argument
  // for a value of a type that cannot be copied.
  Variant(const Variant& o);
  Variant(Variant&& o) noexcept;
  Variant& operator=(const Variant& o);
  Variant& operator=(Variant&& o) noexcept;
  ~Variant() { reset(); }

  static Variant FromInt32(LONG value) noexcept;
  // Holds a new reference to `unk` (VT_UNKNOWN; a null pointer is allowed).
  static Variant FromUnknown(IUnknown* unk) noexcept;
  // VT_BSTR with a copy of `text`; throws std::bad_alloc.
  static Variant FromString(std::u16string_view text);

  VARTYPE vt() const noexcept { return v_.vt; }
  const VARIANT* get() const noexcept { return &v_; }
  VARIANT* get() noexcept { return &v_; }
  const VARIANT& operator*() const noexcept { return v_; }

  // Clears the value (a locked array cannot be cleared and is kept).
  void reset() noexcept { VariantClear(&v_); }
  // Adopts a VARIANT the caller owns; the old value is cleared.
  void Attach(const VARIANT& v) noexcept;
  // Hands the value over (e.g. to an [out] VARIANT*) and leaves this VT_EMPTY.
  [[nodiscard]] VARIANT Detach() noexcept;
  // Out-parameter access: clears the value and gives the VARIANT to fill.
  VARIANT* put() noexcept {
    reset();
    return &v_;
  }

 private:
  VARIANT v_;
};

// Owns a SAFEARRAY*, destroyed when the owner goes.
class SafeArrayPtr {
 public:
  SafeArrayPtr() noexcept = default;
  // Adopts `psa`.
  explicit SafeArrayPtr(SAFEARRAY* psa) noexcept : p_(psa) {}
  SafeArrayPtr(const SafeArrayPtr&) = delete;
  SafeArrayPtr& operator=(const SafeArrayPtr&) = delete;
  SafeArrayPtr(SafeArrayPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SafeArrayPtr& operator=(SafeArrayPtr&& o) noexcept {
    if (this != &o) Attach(o.Detach());
    return *this;
  }
  ~SafeArrayPtr() { reset(); }

  SAFEARRAY* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept { Attach(nullptr); }
  void Attach(SAFEARRAY* psa) noexcept {
    if (p_ && p_ != psa) SafeArrayDestroy(p_);
    p_ = psa;
  }
  [[nodiscard]] SAFEARRAY* Detach() noexcept { return std::exchange(p_, nullptr); }
  SAFEARRAY** put() noexcept {
    reset();
    return &p_;
  }

 private:
  SAFEARRAY* p_ = nullptr;
};

// A one-dimensional VT_UI1 array (lower bound 0) holding a copy of `bytes` (which may be
// empty). E_OUTOFMEMORY; `out` is reset first.
HRESULT MakeByteArray(std::span<const BYTE> bytes, SafeArrayPtr& out) noexcept;
// A one-dimensional VT_BSTR array (lower bound 0), one element per text.
HRESULT MakeStringArray(std::span<const std::u16string> texts, SafeArrayPtr& out) noexcept;
// The elements of a one-dimensional VT_UI1 / VT_BSTR array (any lower bound), replacing the
// contents of `out`. E_INVALIDARG for null; DISP_E_TYPEMISMATCH for another element type,
// element size or number of dimensions; E_OUTOFMEMORY. `out` is unchanged on failure.
HRESULT ReadByteArray(SAFEARRAY* psa, std::vector<BYTE>& out) noexcept;
HRESULT ReadStringArray(SAFEARRAY* psa, std::vector<std::u16string>& out) noexcept;

// The same as VARIANTs of type VT_ARRAY | VT_UI1 and VT_ARRAY | VT_BSTR. `out` is cleared
// first. The readers want exactly that type (DISP_E_TYPEMISMATCH otherwise, also for a
// null array).
HRESULT MakeByteArrayVariant(std::span<const BYTE> bytes, Variant& out) noexcept;
HRESULT MakeStringArrayVariant(std::span<const std::u16string> texts, Variant& out) noexcept;
HRESULT ReadByteArrayVariant(const VARIANT& v, std::vector<BYTE>& out) noexcept;
HRESULT ReadStringArrayVariant(const VARIANT& v, std::vector<std::u16string>& out) noexcept;

}  // namespace platform
