// COM identity for the component's classes: reference counting, the QueryInterface table and
// aggregation, written once for every class.
//
// A class derives from ComObject<Self, I1, I2, ...>; the interfaces answer QueryInterface in
// that order and I1 is the object's identity IUnknown. A class may answer further IIDs
// (sub-objects) by defining `void* QueryExtraInterface(REFIID)`.
//
// Aggregated objects delegate QueryInterface/AddRef/Release of every interface to the outer
// object and give their creator the inner, non-delegating IUnknown instead.
//
// Creation (CreateComInstance) follows the class-factory rule: out pointer cleared first, the
// object allocated (E_OUTOFMEMORY), its FinalConstruct run with the reference count raised by
// one, a failing FinalConstruct destroys it, then it is queried for the requested IID and
// destroyed when that fails. Every live object holds a module lock.
#pragma once

#include <atomic>
#include <new>
#include <tuple>
#include <type_traits>

#include "orbpim/module_lock.h"
#include "platform/unknown.h"

namespace orbpim {

template <class Self, class... Ifaces>
class ComObject : public Ifaces... {
  using Identity = std::tuple_element_t<0, std::tuple<Ifaces...>>;

 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) final {
    if (outer_ != nullptr) return outer_->QueryInterface(riid, ppv);
    return InternalQueryInterface(riid, ppv);
  }
  ULONG AddRef() final { return outer_ != nullptr ? outer_->AddRef() : InternalAddRef(); }
  ULONG Release() final { return outer_ != nullptr ? outer_->Release() : InternalRelease(); }

  // The object's identity IUnknown (its first interface).
  IUnknown* IdentityUnknown() { return static_cast<Identity*>(static_cast<Self*>(this)); }
  // The inner, non-delegating IUnknown that an aggregating outer object holds.
  IUnknown* InnerUnknown() { return &inner_; }
  bool IsAggregated() const { return outer_ != nullptr; }

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    void* found = nullptr;
    if (riid == IID_IUnknown) {
      found = IdentityUnknown();
    } else {
      ((found == nullptr && riid == InterfaceId<Ifaces>::value
            ? (found = static_cast<Ifaces*>(static_cast<Self*>(this)), 0)
            : 0),
       ...);
      if (found == nullptr) found = static_cast<Self*>(this)->QueryExtraInterface(riid);
    }
    if (found == nullptr) return E_NOINTERFACE;
    // The reference goes to whoever answers for the object: the outer one when aggregated.
    AddRef();
    *ppv = found;
    return S_OK;
  }
  ULONG InternalAddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG InternalRelease() {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      static_cast<Self*>(this)->FinalRelease();
      delete static_cast<Self*>(this);
    }
    return left;
  }

  // Hooks a class may redefine.
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  void* QueryExtraInterface(REFIID) { return nullptr; }

  // Used by CreateComInstance only.
  void SetOuter(IUnknown* outer) { outer_ = outer; }
  void SetRefsForConstruction(ULONG v) { refs_.store(v, std::memory_order_relaxed); }

 protected:
  ComObject() = default;
  ~ComObject() = default;

 private:
  // The non-delegating IUnknown of an aggregated object.
  class Inner final : public IUnknown {
   public:
    explicit Inner(ComObject* o) : o_(o) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      if (ppv == nullptr) return E_POINTER;
      if (riid == IID_IUnknown) {
        o_->InternalAddRef();
        *ppv = static_cast<IUnknown*>(this);
        return S_OK;
      }
      // Interfaces handed out through the inner unknown delegate to the outer object, so the
      // reference is counted there.
      return o_->InternalQueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return o_->InternalAddRef(); }
    ULONG Release() override { return o_->InternalRelease(); }

   private:
    ComObject* o_;
  };

  std::atomic<ULONG> refs_{0};
  IUnknown* outer_ = nullptr;  // not owned: the outer object owns us
  Inner inner_{this};
  ModuleLockHolder moduleLock_;
};

// Creates an object of class T, constructed from `args`. `outer` non-null builds the
// aggregated form (only when T::kAllowsAggregation; the creator must then ask for
// IID_IUnknown).
template <class T, class... Args>
HRESULT CreateComInstance(IUnknown* outer, REFIID riid, void** ppv, Args&&... args) noexcept {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (outer != nullptr) {
    if (!T::kAllowsAggregation) return CLASS_E_NOAGGREGATION;
    if (riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  }
  T* obj = nullptr;
  try {
    obj = new (std::nothrow) T(std::forward<Args>(args)...);
  } catch (...) {
    obj = nullptr;
  }
  if (obj == nullptr) return E_OUTOFMEMORY;
  obj->SetOuter(outer);
  obj->SetRefsForConstruction(1);
  HRESULT hr = obj->FinalConstruct();
  obj->SetRefsForConstruction(0);
  if (FAILED(hr)) {
    obj->FinalRelease();
    delete obj;
    return hr;
  }
  if (outer != nullptr) {
    IUnknown* inner = obj->InnerUnknown();
    inner->AddRef();
    *ppv = inner;
    return S_OK;
  }
  hr = obj->InternalQueryInterface(riid, ppv);
  if (FAILED(hr)) {
    obj->FinalRelease();
    delete obj;
  }
  return hr;
}

}  // namespace orbpim
