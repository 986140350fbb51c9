// The classes that store/ serves to the shell's class table: the data store handler and the
// data item, created by the class-factory rule (out pointer cleared first; E_POINTER,
// E_OUTOFMEMORY, CLASS_E_NOAGGREGATION for a class that is never aggregated or when an outer
// object asks for anything but IID_IUnknown; *ppv receives one reference).
#pragma once

#include "platform/unknown.h"

namespace orbpim {

HRESULT CreateDataStoreHandler(IUnknown* outer, REFIID riid, void** ppv) noexcept;
HRESULT CreateDataItem(IUnknown* outer, REFIID riid, void** ppv) noexcept;

}  // namespace orbpim
