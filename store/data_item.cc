#include "store/data_item.h"

#include "orbpim/raise.h"

namespace orbpim {

// The item's behaviour is not built yet: every method answers as an object that was never
// initialised.
HRESULT COrbPIMDataItem::GetDataItemID(BSTR*) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMDataItem::GetData(BSTR*, BSTR*, DWORD*, VARIANT*) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMDataItem::SetNewData(DWORD, BSTR, DWORD, VARIANT) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMDataItem::GetCommandResult(DWORD*, BSTR*) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMDataItem::LoadItem(LPCOLESTR, LPCOLESTR, LPCOLESTR, LPCOLESTR, DWORD, const BYTE*,
                                  HRESULT, DWORD) {
  return ORB_E_UNEXPECTED;
}
HRESULT COrbPIMDataItem::GetChange(DWORD*, BSTR*, BSTR*, BSTR*, BSTR*, DWORD*, BYTE**) {
  return ORB_E_UNEXPECTED;
}
HRESULT COrbPIMDataItem::SetResult(LPCOLESTR, HRESULT) { return ORB_E_UNEXPECTED; }

}  // namespace orbpim
