// The back-ends' side of a data item: how a back-end loads an item's current values, reads
// the client's staged change and reports the change's outcome. Not in the type library; the
// client never sees it.
#pragma once

#include <string_view>

#include "access/store_records.h"
#include "platform/oleauto.h"
#include "platform/owners.h"
#include "platform/unknown.h"

constexpr IID IID_IOrbPIMDataItemInternal =
    platform::MakeGuid("{A178F385-79F9-4C61-9547-25D9343B4910}");

struct IOrbPIMDataItemInternal : IUnknown {
  // Sets the current values; clearStaged 1 also drops a staged change.
  virtual HRESULT LoadItem(LPCOLESTR luid, LPCOLESTR folderName, LPCOLESTR folderId,
                           LPCOLESTR statusText, DWORD dataLength, const BYTE* data,
                           HRESULT initialResult, DWORD clearStaged) = 0;
  // The staged change. The caller owns the returned strings (BSTRs, null when absent) and
  // the data block (process heap, NUL-terminated, length without the NUL).
  virtual HRESULT GetChange(DWORD* command, BSTR* luid, BSTR* folderPath, BSTR* parentText,
                            BSTR* statusText, DWORD* dataLength, BYTE** data) = 0;
  // Reports the outcome of the staged change.
  virtual HRESULT SetResult(LPCOLESTR luid, HRESULT hr) = 0;

 protected:
  ~IOrbPIMDataItemInternal() = default;
};

ORB_DECLARE_IID(IOrbPIMDataItemInternal, IID_IOrbPIMDataItemInternal);

namespace orbpim {

// The parent text of a folder that is created in the same batch as what goes into it.
inline constexpr char16_t kParentCreatedInBatch[] = u"FFFFFFFFFF";

// A new data item for a back-end, given its item id and its own copy of `storeInfo`.
// S_OK; ORB_E_OUT_OF_MEMORY (0x80100015) when it cannot be made; the item's own refusal of
// the id or store info.
HRESULT CreateBackendDataItem(std::u16string_view itemId, const SyncStoreInfo& storeInfo,
                              platform::ComPtr<IOrbPIMDataItemInternal>* out) noexcept;

}  // namespace orbpim
