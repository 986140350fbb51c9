#include "store/store_classes.h"

#include "data_item.h"
#include "orbpim/result_codes.h"
#include "store/data_store_handler.h"

namespace orbpim {

HRESULT CreateDataStoreHandler(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  return CreateComInstance<COrbPIMDataStoreHandler>(outer, riid, ppv);
}

HRESULT CreateDataItem(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  return CreateComInstance<COrbPIMDataItem>(outer, riid, ppv);
}

HRESULT CreateBackendDataItem(LPCOLESTR itemId, const SyncStoreInfo* storeInfo,
                              IOrbPIMDataItemInternal** item) noexcept {
  if (item == nullptr) return ORB_E_POINTER;
  *item = nullptr;
  if (itemId == nullptr || storeInfo == nullptr) return ORB_E_POINTER;
  platform::ComPtr<IOrbPIMDataItemInternal> made;
  HRESULT hr = CreateComInstance<COrbPIMDataItem>(nullptr, IID_IOrbPIMDataItemInternal,
                                                  made.put_void());
  if (FAILED(hr)) return hr;
  hr = static_cast<COrbPIMDataItem*>(made.get())->InitItem(itemId, storeInfo);
  if (FAILED(hr)) return hr;
  *item = made.Detach();
  return S_OK;
}

}  // namespace orbpim
