// COM identity written once: reference counting, the QueryInterface table, aggregation and the
// class factory, for the platform's own objects, the other stand-ins and the component.
//
// A class derives from ComObject<Self, I1, I2, ...> (or ComObjectIn<Module, Self, I1, ...>
// when it belongs to a module that can be unloaded); the interfaces answer QueryInterface in
// that order and I1 is the object's identity IUnknown. A class may answer further IIDs
// (base interfaces, sub-objects) by defining `void* QueryExtraInterface(REFIID)`, and withhold
// a listed one at run time by defining `bool OffersInterface(REFIID)` (a double playing an
// older peer).
//
// Aggregated objects delegate QueryInterface/AddRef/Release of every interface to the outer
// object and give their creator the inner, non-delegating IUnknown instead.
//
// Creation (CreateComInstance) follows the class-factory rule: out pointer cleared first, the
// object allocated (E_OUTOFMEMORY), its FinalConstruct run with the reference count raised by
// one, a failing FinalConstruct destroys it, then it is queried for the requested IID and
// destroyed when that fails. AddRef and Release return the new count (of the outer object
// when aggregated). Counts change atomically; an object is destroyed by the Release that
// brings its count to 0.
//
// Module locks: a module that serves classes and may be unloaded (DllCanUnloadNow) names a
// lock type with static Lock() and Unlock(), usually ModuleLocks<Tag>. Every live object of
// ComObjectIn<Module, ...> holds one lock from construction to destruction, and
// ClassFactory<Module>::LockServer adds and removes locks. Objects of no such module (the
// platform's own, test doubles) use ComObject, which holds none.
#pragma once

#include <atomic>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/unknown.h"

namespace platform {

// The lock type of objects that keep no module loaded.
struct NoModuleLock {
  static void Lock() noexcept {}
  static void Unlock() noexcept {}
};

// The lock count of one module. Tag is any type of that module; the count lives in each
// shared library that uses the tag (hidden visibility), so it belongs to that library.
template <class Tag>
class ModuleLocks {
 public:
  static std::atomic<LONG>& Count() noexcept {
    static std::atomic<LONG> count{0};
    return count;
  }
  static void Lock() noexcept { Count().fetch_add(1, std::memory_order_relaxed); }
  static void Unlock() noexcept { Count().fetch_sub(1, std::memory_order_acq_rel); }
};

// One module lock, held for the holder's life (copies hold their own).
template <class Module>
class ModuleLockHolder {
 public:
  ModuleLockHolder() noexcept { Module::Lock(); }
  ModuleLockHolder(const ModuleLockHolder&) noexcept : ModuleLockHolder() {}
  ModuleLockHolder& operator=(const ModuleLockHolder&) = default;
  ~ModuleLockHolder() { Module::Unlock(); }
};

template <class Module, class Self, class... Ifaces>
class ComObjectIn : public Ifaces... {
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
      if (found != nullptr && !static_cast<Self*>(this)->OffersInterface(riid)) return E_NOINTERFACE;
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

  // The object's own count (not the outer object's), for test doubles that report it.
  ULONG InternalRefCount() const { return refs_.load(std::memory_order_acquire); }

  // Hooks a class may redefine.
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  void* QueryExtraInterface(REFIID) { return nullptr; }
  bool OffersInterface(REFIID) { return true; }

  // Used by CreateComInstance only.
  void SetOuter(IUnknown* outer) { outer_ = outer; }
  void SetRefsForConstruction(ULONG v) { refs_.store(v, std::memory_order_relaxed); }

 protected:
  ComObjectIn() = default;
  ~ComObjectIn() = default;

 private:
  // The non-delegating IUnknown of an aggregated object.
  class Inner final : public IUnknown {
   public:
    explicit Inner(ComObjectIn* o) : o_(o) {}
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
    ComObjectIn* o_;
  };

  std::atomic<ULONG> refs_{0};
  IUnknown* outer_ = nullptr;  // not owned: the outer object owns us
  Inner inner_{this};
  [[no_unique_address]] ModuleLockHolder<Module> moduleLock_;
};

// An object that keeps no module loaded.
template <class Self, class... Ifaces>
using ComObject = ComObjectIn<NoModuleLock, Self, Ifaces...>;

// Creates an object of class T, constructed from `args`. `outer` non-null builds the
// aggregated form (only when T::kAllowsAggregation, where T defines it; the creator must then
// ask for IID_IUnknown). *ppv receives one reference, or null on failure.
template <class T, class... Args>
HRESULT CreateComInstance(IUnknown* outer, REFIID riid, void** ppv, Args&&... args) noexcept {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (outer != nullptr) {
    if constexpr (requires { T::kAllowsAggregation; }) {
      if (!T::kAllowsAggregation) return CLASS_E_NOAGGREGATION;
    } else {
      return CLASS_E_NOAGGREGATION;
    }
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

// What a class factory calls to make one object of its class (the contract of
// IClassFactory::CreateInstance).
using CreateInstanceFn = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv) noexcept;

// The class factory of one class of a module. It holds no module lock of its own (a client
// keeps the module loaded with LockServer), so a factory the module caches never keeps
// DllCanUnloadNow from S_OK.
template <class Module>
class ClassFactory final : public ComObject<ClassFactory<Module>, IClassFactory> {
 public:
  explicit ClassFactory(CreateInstanceFn create) : create_(create) {}

  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    return create_(outer, riid, ppv);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      Module::Lock();
    else
      Module::Unlock();
    return S_OK;
  }

  // A new factory for `create`, queried for `riid` into *ppv (null on failure).
  static HRESULT Create(CreateInstanceFn create, REFIID riid, void** ppv) noexcept {
    return CreateComInstance<ClassFactory>(nullptr, riid, ppv, create);
  }

 private:
  CreateInstanceFn create_;
};

}  // namespace platform
