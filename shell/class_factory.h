// The class factory of one of the component's classes. A factory is created once per class
// and cached for the life of the module; it holds no module lock of its own (a client keeps
// the module loaded with LockServer), so cached factories never keep DllCanUnloadNow from S_OK.
#pragma once

#include <atomic>

#include "orbpim/com_object.h"
#include "orbpim/module_lock.h"
#include "platform/unknown.h"

namespace orbpim {

using CreateInstanceFn = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv) noexcept;

class ClassFactory final : public IClassFactory {
 public:
  explicit ClassFactory(CreateInstanceFn create) : create_(create) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      AddRef();
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    return create_(outer, riid, ppv);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      LockModule();
    else
      UnlockModule();
    return S_OK;
  }

 private:
  ~ClassFactory() = default;
  std::atomic<ULONG> refs_{0};
  CreateInstanceFn create_;
};

}  // namespace orbpim
