// COrbPIMDataItem: one PIM item (or one folder) carried between a client and a back-end.
// Not aggregatable.
//
// A back-end makes it (InitItem, then LoadItem with the item's current values); the client
// reads the current values (GetData), stages one change (SetNewData) and hands the item to a
// synchronisation; the back-end reads the staged change (GetChange), sends it and reports the
// outcome (SetResult), which the client reads with GetCommandResult. A client must not stage a
// change while the item is part of a running synchronisation.
//
// Threads: every method may be called from any thread; the item's lock keeps its fields
// consistent (lock order: the item's lock, then the folder lock of CSyncFolderHelp).
#pragma once

#include <string>
#include <vector>

#include "OrbPIMAccess.h"
#include "access/store_records.h"
#include "orbpim/com_object.h"
#include "runtime/auto_lock.h"
#include "store/convert_data.h"
#include "store/data_item_internal.h"
#include "store/folder_help.h"

namespace orbpim {

// Staged commands of SetNewData besides the command bits of store_records.h.
// Makes the staged values the item's current ones.
inline constexpr DWORD kCommandAcceptStaged = 0x49329500;

class COrbPIMDataItem final
    : public ComObject<COrbPIMDataItem, IOrbPIMDataItem, IOrbPIMDataItemInternal>,
      public HelpToConvertData,
      public CSyncFolderHelp {
 public:
  static constexpr bool kAllowsAggregation = false;

  // Folder-document limits: an escaped leaf name shorter than these, a staged calendar
  // document shorter than kMaxCalendarDocumentBytes, and a document of at most
  // kMaxFolderDocumentChars UTF-16 characters.
  static constexpr std::size_t kMaxFolderLeafChars = 396;
  static constexpr std::size_t kMaxCalendarLeafChars = 175;
  static constexpr std::size_t kMaxCalendarDocumentBytes = 995;
  static constexpr std::size_t kMaxFolderDocumentChars = 500;

  // IOrbPIMDataItem
  // A copy of the item id. ORB_E_POINTER for a null pointer.
  HRESULT GetDataItemID(BSTR* pstrID) override;
  // The current values: the LUID; for folder stores the folder path; for message stores the
  // status number; the data as VT_ARRAY | VT_UI1 (VT_EMPTY without data). All four pointers
  // are required (ORB_E_POINTER). Nothing is written on failure.
  HRESULT GetData(BSTR* pstrLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                  VARIANT* pVarData) override;
  // Stages one command. S_OK (the result becomes ORB_E_COMMAND_PENDING, 0x80700537) or the
  // rule that refused it; a refused command leaves no staged values and result 0.
  HRESULT SetNewData(DWORD dwCommand, BSTR strFolderName, DWORD dwStatus,
                     VARIANT VarData) override;
  // The outcome of the last executed command: ORB_E_NO_COMMAND_EXECUTED (0x80700534) when
  // none was executed and nothing failed, else the result. *pdwCommand (optional) gets the
  // executed command; *pstrLUID (optional) the LUID reported with it (null when the item
  // has none).
  HRESULT GetCommandResult(DWORD* pdwCommand, BSTR* pstrLUID) override;

  // Called by the back-end right after creating the item: the item id and the item's own
  // copy of the store info. ORB_E_POINTER for a null id or store info, or when the copy
  // cannot be made.
  virtual HRESULT InitItem(LPCOLESTR itemId, const SyncStoreInfo* storeInfo);

  // IOrbPIMDataItemInternal (contracts in data_item_internal.h)
  HRESULT LoadItem(LPCOLESTR luid, LPCOLESTR folderName, LPCOLESTR folderId,
                   LPCOLESTR statusText, DWORD dataLength, const BYTE* data,
                   HRESULT initialResult, DWORD clearStaged) override;
  HRESULT GetChange(DWORD* command, BSTR* luid, BSTR* folderPath, BSTR* parentText,
                    BSTR* statusText, DWORD* dataLength, BYTE** data) override;
  HRESULT SetResult(LPCOLESTR luid, HRESULT hr) override;

 private:
  // The staging of SetNewData; raises the code of the rule that refuses the command.
  void Stage(DWORD command, BSTR strFolderName, DWORD status, const VARIANT& varData);
  // The folder rules of a folder store: sets the staged folder and returns the index of the
  // folder entry the path named (-1 for none).
  int StageFolder(DWORD command, BSTR strFolderName);
  // The status rules: the staged status text or the status byte for content commands.
  BYTE StageStatus(DWORD command, DWORD status, int folderIndex);
  // The folder document for a staged folder add or rename, in UTF-8.
  std::string FolderDocument() const;
  void ClearStaged();
  void ClearCurrent();
  bool KeepsStatus() const {
    return storeInfo_.folderStore && (storeInfo_.legacyMessages || storeInfo_.mms12);
  }

  CCriticalSection itemLock_;  // guards every field below
  std::u16string itemId_;
  SyncStoreInfo storeInfo_;
  HRESULT result_ = S_OK;
  std::u16string resultLuid_;
  DWORD executedCommand_ = 0;
  // Current values.
  std::u16string luid_;
  std::u16string folderName_;
  std::u16string folderId_;
  std::u16string statusText_;
  std::vector<BYTE> data_;
  // Staged values.
  std::u16string newFolderName_;
  std::u16string newFolderId_;
  DWORD pendingCommand_ = 0;
  std::u16string newStatusText_;
  std::vector<BYTE> newData_;
};

}  // namespace orbpim
