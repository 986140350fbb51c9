/*
 * Creates the store's COM objects: two factories pass straight to CreateComInstance, and the third
 * builds on the second to hand a back-end an item that is already initialised.
 */
#include "store/store_classes.h"

#include "data_item.h"
#include "store/data_item_internal.h"
#include "orbpim/result_codes.h"
#include "store/data_store_handler.h"
#include "orbpim/raise.h"

namespace orbpim {

HRESULT CreateDataStoreHandler(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  return CreateComInstance<COrbPIMDataStoreHandler>(outer, riid, ppv);
}

HRESULT CreateDataItem(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  return CreateComInstance<COrbPIMDataItem>(outer, riid, ppv);
}

HRESULT CreateBackendDataItem(std::u16string_view itemId, const SyncStoreInfo& storeInfo,
                              platform::ComPtr<IOrbPIMDataItemInternal>* out) noexcept {
  if (out == nullptr) return ORB_E_POINTER;
  out->reset();
  platform::ComPtr<IOrbPIMDataItemInternal> item;
  const HRESULT created = CreateDataItem(nullptr, IID_IOrbPIMDataItemInternal, item.put_void());
  // Whatever the creation error was, the caller sees out of memory.
  if (FAILED(created) || !item) return ORB_E_OUT_OF_MEMORY;
  return Guard([&]() -> HRESULT {
    // A string_view need not end in NUL, while InitItem takes a C string, hence the copy.
    const std::u16string id(itemId);
    const HRESULT hr =
        static_cast<COrbPIMDataItem*>(item.get())->InitItem(id.c_str(), &storeInfo);
    // When InitItem fails, *out stays null and `item` drops its reference on return.
    if (SUCCEEDED(hr)) *out = std::move(item);
    return hr;
  });
}

}  // namespace orbpim
