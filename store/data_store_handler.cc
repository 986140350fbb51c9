#include "store/data_store_handler.h"

#include "orbpim/raise.h"

namespace orbpim {

// Without a back-end every operation answers as an uninitialised handler does.
HRESULT COrbPIMDataStoreHandler::GetFolderList(DWORD, VARIANT*) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMDataStoreHandler::GetLUIDList(DWORD, BSTR, VARIANT*) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMDataStoreHandler::GetDataItem(DWORD, BSTR, IUnknown**) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMDataStoreHandler::GetData(BSTR, BSTR*, DWORD*, VARIANT*) {
  return ORB_E_UNEXPECTED;
}
HRESULT COrbPIMDataStoreHandler::GetDevInfo(DWORD, BSTR*) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMDataStoreHandler::SetSlowSyncRequest(DWORD) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMDataStoreHandler::DeleteItem(DWORD, BSTR, LONGLONG) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMDataStoreHandler::AddItem(DWORD, BSTR, LONGLONG, FILETIME, VARIANT*, BSTR,
                                         LONGLONG*, LONGLONG*, DWORD*, VARIANT*) {
  return ORB_E_UNEXPECTED;
}
HRESULT COrbPIMDataStoreHandler::EnumConnectionPoints(IEnumConnectionPoints**) {
  return ORB_E_UNEXPECTED;
}
HRESULT COrbPIMDataStoreHandler::FindConnectionPoint(REFIID, IConnectionPoint**) {
  return ORB_E_UNEXPECTED;
}

}  // namespace orbpim
