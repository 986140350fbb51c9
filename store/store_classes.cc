#include "store/store_classes.h"

#include "data_item.h"
#include "store/data_store_handler.h"

namespace orbpim {

HRESULT CreateDataStoreHandler(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  return CreateComInstance<COrbPIMDataStoreHandler>(outer, riid, ppv);
}

HRESULT CreateDataItem(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  return CreateComInstance<COrbPIMDataItem>(outer, riid, ppv);
}

}  // namespace orbpim
