// The classes that store/ serves to the shell's class table: the data store handler and the
// data item, created by the class-factory rule (out pointer cleared first; E_POINTER,
// E_OUTOFMEMORY, CLASS_E_NOAGGREGATION for a class that is never aggregated or when an outer
// object asks for anything but IID_IUnknown; *ppv receives one reference).
#pragma once

#include "access/store_records.h"
#include "platform/unknown.h"
#include "store/data_item_internal.h"

namespace orbpim {

HRESULT CreateDataStoreHandler(IUnknown* outer, REFIID riid, void** ppv) noexcept;
HRESULT CreateDataItem(IUnknown* outer, REFIID riid, void** ppv) noexcept;

// A data item made by a back-end for a client: named `itemId` and bound to a copy of the
// store's `storeInfo`. *item (cleared first) receives one reference to the item's internal
// interface, through which the back-end loads its values. S_OK; ORB_E_POINTER for a null
// argument; E_OUTOFMEMORY.
HRESULT CreateBackendDataItem(LPCOLESTR itemId, const SyncStoreInfo* storeInfo,
                              IOrbPIMDataItemInternal** item) noexcept;

}  // namespace orbpim
