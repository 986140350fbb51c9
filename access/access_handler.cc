#include "access/access_handler.h"

#include "orbpim/enumerator.h"
#include "orbpim/raise.h"

namespace orbpim {

HRESULT COrbPIMAccessHandler::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  return orbpim::EnumConnectionPoints::Create({}, 0, ppEnum);
}

HRESULT COrbPIMAccessHandler::FindConnectionPoint(REFIID, IConnectionPoint** ppCP) {
  if (ppCP != nullptr) *ppCP = nullptr;
  return CONNECT_E_NOCONNECTION;
}

// The access handler's behaviour is not built yet: until then every operation answers as an
// object without its internal parts.
HRESULT COrbPIMAccessHandler::PIMGetSupportedDataStores(DWORD, DWORD*) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMAccessHandler::PIMGetDataStoreHandler(DWORD, DWORD, IUnknown**) {
  return ORB_E_UNEXPECTED;
}
HRESULT COrbPIMAccessHandler::PIMSynchronize(DWORD, DWORD, DWORD, DWORD, VARIANT*) {
  return ORB_E_UNEXPECTED;
}
HRESULT COrbPIMAccessHandler::Connect(DWORD, IUnknown*, IUnknown*) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMAccessHandler::Disconnect(DWORD) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMAccessHandler::QueryBusy(DWORD, DWORD) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMAccessHandler::GetInfo(DWORD*, DWORD*, DWORD*, DWORD, void*) {
  return ORB_E_UNEXPECTED;
}
HRESULT COrbPIMAccessHandler::SetDevice(BSTR, IUnknown*) { return ORB_E_UNEXPECTED; }
HRESULT COrbPIMAccessHandler::OnNotify2(DWORD, DWORD) { return S_OK; }
HRESULT COrbPIMAccessHandler::OnNotify3(DWORD, DWORD, DWORD) { return S_OK; }
HRESULT COrbPIMAccessHandler::OnCommandEvent(DWORD, DWORD, HRESULT, IUnknown*) {
  return ORB_E_UNEXPECTED;
}

}  // namespace orbpim
