// COrbPIMAccessHandler: the object a client creates first. It learns which phone is connected
// from the connectivity layer (ISLConnection2, IQexClientNotify), tells the client which
// stores the phone supports, hands out one data store handler per store and runs
// synchronisations. Aggregatable. Its connection point container has no points.
#pragma once

#include "OrbPIMAccess.h"
#include "connectivity/sl_interfaces.h"
#include "orbpim/com_object.h"

namespace orbpim {

class COrbPIMAccessHandler final
    : public ComObject<COrbPIMAccessHandler, ISLConnection2, IOrbPIMAccessHandler,
                       IConnectionPointContainer, IQexClientNotify> {
 public:
  static constexpr bool kAllowsAggregation = true;

  // IOrbPIMAccessHandler
  HRESULT PIMGetSupportedDataStores(DWORD dwOptions, DWORD* pdwSupportedDataStores) override;
  HRESULT PIMGetDataStoreHandler(DWORD dwTargetDataStore, DWORD dwOptions,
                                 IUnknown** ppIOrbPIMDataStoreHandler) override;
  HRESULT PIMSynchronize(DWORD dwTargetDataStore, DWORD dwOptions, DWORD dwMedia,
                         DWORD dwSyncNotifyID, VARIANT* pVarIUnkDataItems) override;

  // IConnectionPointContainer: no connection points.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // ISLConnection2
  HRESULT Connect(DWORD connectionType, IUnknown* connection, IUnknown* ignored) override;
  HRESULT Disconnect(DWORD ignored) override;
  HRESULT QueryBusy(DWORD kind, DWORD mode) override;
  HRESULT GetInfo(DWORD* a, DWORD* b, DWORD* c, DWORD ignored1, void* ignored2) override;
  HRESULT SetDevice(BSTR deviceId, IUnknown* device) override;

  // IQexClientNotify
  HRESULT OnNotify2(DWORD a, DWORD b) override;
  HRESULT OnNotify3(DWORD a, DWORD b, DWORD c) override;
  HRESULT OnCommandEvent(DWORD operation, DWORD event, HRESULT code, IUnknown* data) override;
};

}  // namespace orbpim
