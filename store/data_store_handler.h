// COrbPIMDataStoreHandler: a client's handle on one data store of one phone. Aggregatable.
#pragma once

#include "OrbPIMAccess.h"
#include "orbpim/com_object.h"

namespace orbpim {

// Gives a client one COM object per phone store, with two faces: the data store interface for
// reading folders, items and device information and for adding or deleting items, and the
// connection point container through which it subscribes to notifications. A client normally finds
// the connection point and advises its sink before starting a synchronisation, so that no progress
// is missed. Data calls need a back-end in place and fail without one, whereas connection points
// can be fetched at any time.
class COrbPIMDataStoreHandler final
    : public ComObject<COrbPIMDataStoreHandler, IOrbPIMDataStoreHandler,
                       IConnectionPointContainer> {
 public:
  static constexpr bool kAllowsAggregation = true;

  // IOrbPIMDataStoreHandler
  HRESULT GetFolderList(DWORD dwOptions, VARIANT* pvstrFolders) override;
  HRESULT GetLUIDList(DWORD dwOptions, BSTR strFolder, VARIANT* pvstrLUIDS) override;
  HRESULT GetDataItem(DWORD dwOptions, BSTR strLUID, IUnknown** pUnkDataItem) override;
  HRESULT GetData(BSTR strLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                  VARIANT* pVarData) override;
  HRESULT GetDevInfo(DWORD dwOptions, BSTR* pbsDevInfo) override;
  HRESULT SetSlowSyncRequest(DWORD dwOptions) override;
  HRESULT DeleteItem(DWORD dwOptions, BSTR strItemName, LONGLONG iItemUID) override;
  HRESULT AddItem(DWORD dwOptions, BSTR strItemName, LONGLONG iSize, FILETIME fTime,
                  VARIANT* pVarFileData, BSTR strValue, LONGLONG* piItemUID,
                  LONGLONG* piFolderUID, DWORD* pdwFileLenNeeded,
                  VARIANT* pVarMetaData) override;

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;
};

}  // namespace orbpim
