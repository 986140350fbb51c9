// The module lock count of the component: DllCanUnloadNow answers S_OK only while it is 0.
// Every live object of the component's classes holds one lock from construction to
// destruction (ModuleLockHolder); IClassFactory::LockServer adds and removes locks.
#pragma once

#include <atomic>

#include "platform/types.h"

namespace orbpim {

inline std::atomic<LONG>& ModuleLockCount() {
  static std::atomic<LONG> count{0};
  return count;
}
inline void LockModule() { ModuleLockCount().fetch_add(1, std::memory_order_relaxed); }
inline void UnlockModule() { ModuleLockCount().fetch_sub(1, std::memory_order_acq_rel); }

class ModuleLockHolder {
 public:
  ModuleLockHolder() { LockModule(); }
  ModuleLockHolder(const ModuleLockHolder&) : ModuleLockHolder() {}
  ModuleLockHolder& operator=(const ModuleLockHolder&) = default;
  ~ModuleLockHolder() { UnlockModule(); }
};

}  // namespace orbpim
