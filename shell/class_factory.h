// The class factory of one of the component's classes: the platform's, bound to the
// component's module. A factory is created once per class and cached for the life of the
// module; it holds no module lock of its own (a client keeps the module loaded with
// LockServer), so cached factories never keep DllCanUnloadNow from S_OK.
#pragma once

#include "orbpim/module_lock.h"
#include "platform/com_object.h"

namespace orbpim {

using platform::CreateInstanceFn;
using ClassFactory = platform::ClassFactory<ComponentModule>;

}  // namespace orbpim
