// The back-ends of the shipped component: the one table that says which folder serves which
// kind of store. The shell is the only place that links every back-end folder.
#pragma once

#include "access/backend_services.h"
#include "platform/unknown.h"

namespace orbpim {

// What every access handler of the component is made with. Throws std::bad_alloc.
BackendServices ShippedBackends();

// The class table's creator of the access handler: CreateAccessHandler with ShippedBackends.
HRESULT CreateShippedAccessHandler(IUnknown* outer, REFIID riid, void** ppv) noexcept;

}  // namespace orbpim
