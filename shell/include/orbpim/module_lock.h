// The module lock count of the component: DllCanUnloadNow answers S_OK only while it is 0.
// Every live object of the component's classes holds one lock from construction to
// destruction (ModuleLockHolder); IClassFactory::LockServer adds and removes locks.
#pragma once

#include <atomic>

#include "platform/com_object.h"
#include "platform/types.h"

namespace orbpim {

struct ComponentModuleTag;
// The component's module, as the platform's COM object base and class factory name it.
using ComponentModule = platform::ModuleLocks<ComponentModuleTag>;

inline std::atomic<LONG>& ModuleLockCount() { return ComponentModule::Count(); }
inline void LockModule() { ComponentModule::Lock(); }
inline void UnlockModule() { ComponentModule::Unlock(); }

using ModuleLockHolder = platform::ModuleLockHolder<ComponentModule>;

}  // namespace orbpim
