// The class that access/ serves to the shell's class table: the access handler, created by
// the class-factory rule (out pointer cleared first; E_POINTER, E_OUTOFMEMORY,
// CLASS_E_NOAGGREGATION unless asked for IID_IUnknown with an outer object; *ppv receives one
// reference). The handler itself stays behind the folder's wall; its back-ends come from the
// shell, which links the folders that implement them.
#pragma once

#include "access/backend_services.h"
#include "platform/unknown.h"

namespace orbpim {

HRESULT CreateAccessHandler(IUnknown* outer, REFIID riid, void** ppv,
                            BackendServices backends) noexcept;

}  // namespace orbpim
