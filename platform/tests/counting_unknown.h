// A COM object for tests that counts its references and never frees itself, so a test can
// check that every AddRef was matched by a Release.
#pragma once

#include <atomic>

#include "platform/unknown.h"

namespace platform_test {

class CountingUnknown final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }

  // References held besides the creator's.
  ULONG extra() const { return refs_.load() - 1; }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace platform_test
