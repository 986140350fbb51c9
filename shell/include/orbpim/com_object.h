// COM identity for the component's classes: the platform's COM object base (reference
// counting, the QueryInterface table, aggregation, creation; platform/com_object.h) bound to
// the component's module, so every live object holds a module lock.
//
// A class derives from ComObject<Self, I1, I2, ...>; the interfaces answer QueryInterface in
// that order and I1 is the object's identity IUnknown. A class defines kAllowsAggregation.
#pragma once

#include "orbpim/module_lock.h"
#include "platform/com_object.h"

namespace orbpim {

template <class Self, class... Ifaces>
using ComObject = platform::ComObjectIn<ComponentModule, Self, Ifaces...>;

using platform::CreateComInstance;

}  // namespace orbpim
