// COrbPIMDataItem: one PIM item or folder carried between a client and a back-end.
// Not aggregatable.
#pragma once

#include "OrbPIMAccess.h"
#include "orbpim/com_object.h"
#include "store/data_item_internal.h"

namespace orbpim {

class COrbPIMDataItem final
    : public ComObject<COrbPIMDataItem, IOrbPIMDataItem, IOrbPIMDataItemInternal> {
 public:
  static constexpr bool kAllowsAggregation = false;

  // IOrbPIMDataItem
  HRESULT GetDataItemID(BSTR* pstrID) override;
  HRESULT GetData(BSTR* pstrLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                  VARIANT* pVarData) override;
  HRESULT SetNewData(DWORD dwCommand, BSTR strFolderName, DWORD dwStatus,
                     VARIANT VarData) override;
  HRESULT GetCommandResult(DWORD* pdwCommand, BSTR* pstrLUID) override;

  // IOrbPIMDataItemInternal
  HRESULT LoadItem(LPCOLESTR luid, LPCOLESTR folderName, LPCOLESTR folderId,
                   LPCOLESTR statusText, DWORD dataLength, const BYTE* data,
                   HRESULT initialResult, DWORD clearStaged) override;
  HRESULT GetChange(DWORD* command, BSTR* luid, BSTR* folderPath, BSTR* parentText,
                    BSTR* statusText, DWORD* dataLength, BYTE** data) override;
  HRESULT SetResult(LPCOLESTR luid, HRESULT hr) override;
};

}  // namespace orbpim
