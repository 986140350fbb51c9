// COrbPIMDataStoreConnML: the back-end that keeps one store of a phone in the local cache and
// exchanges its changes with the phone over ConML.
//
// It is the one place that decides, per item, whether a phone report is new, a change, a
// move or a deletion: the known-item map holds the ids the cache has for the store, and every
// report is compared against it. A full listing replaces the cache's view: what the phone
// does not report during it is deleted at EndSync.
//
// Client changes arrive as data items (QueueChanges) and wait in four queues (creates,
// replaces, moves, deletes) until the session asks for them; each is reported back into its
// data item when the phone answers, or by AbortPendingCommands.
//
// Threads: the handler calls the client-facing operations from client threads while the
// session calls the command callbacks from its own. Locks, outermost first: the store lock
// (each client-facing operation), the state lock (the known-item map, the queues, the state
// record, the folder list), then the folder lock of CFolderIdHelp. Cache writes are posted to
// the common layer's worker, which takes only the layer's innermost inbox lock and never
// waits for its store lock; cache reads wait for that lock and are never made under the state
// lock. Results reported into data items and notifications go out after the state lock is
// released.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "access/store_records.h"
#include "cache/db_common.h"
#include "conml/cmd_notify.h"
#include "conml/folder_help.h"
#include "platform/owners.h"
#include "runtime/auto_lock.h"
#include "runtime/session_platform.h"
#include "runtime/user_session.h"
#include "store/data_item_internal.h"
#include "store/file_access.h"
#include "store/folder_help.h"
#include "store/store_backend.h"

namespace orbpim {

class CMOSAMetadata;

class COrbPIMDataStoreHandler;

// One client change, made from a data item.
struct PendingCommand {
  DWORD command = 0;  // the command bits of store_records.h
  HRESULT result = 0;
  ULONGLONG itemId = 0;
  DWORD parentId = 0;  // 0xFFFFFFFF: to be found by path
  std::u16string folderPath;
  std::string mimeType;
  std::string mimeVersion;
  platform::ComPtr<IOrbPIMDataItemInternal> dataItem;
  std::vector<BYTE> data;
  // Commands whose parent folder this command creates, keyed like a queue.
  std::map<DWORD, std::unique_ptr<PendingCommand>> children;
};
using CommandQueue = std::map<DWORD, std::unique_ptr<PendingCommand>>;

class COrbPIMDataStoreConnML final : public CConMLFolderHelp,
                                     public CMOSADBCommon,
                                     public ConnMLCmdNotify,
                                     public IConnMLStoreBackend {
 public:
  // Parent text of a folder add whose parent is created by another add of the same call.
  static constexpr DWORD kParentByPath = 0xFFFFFFFF;
  static constexpr std::size_t kResolvePasses = 20;
  static constexpr DWORD kBookmarkDeletePauseMs = 50;
  static constexpr std::size_t kBatchBytesPerCommand = 5000;
  // Items of a listing posted to the cache between two flushes. Each flush is one commit
  // of the cache (its journal synced to the disk), so fewer and larger batches write a
  // listing sooner; two batches' copies at most are held while the worker writes.
  static constexpr DWORD kItemsPerFlush = 2500;
  // The first flush of a listing comes sooner, so that the cache's worker starts writing
  // while the listing goes on; the interval then doubles up to kItemsPerFlush.
  static constexpr DWORD kFirstFlushItems = 300;

  // `session` finds the data folder; `platform` answers the computer name. Both outlive the
  // store.
  explicit COrbPIMDataStoreConnML(CUserSession& session = ProcessUserSession(),
                                  ISessionPlatform& platform = SystemSessionPlatform(),
                                  IMediaMetadataCodec* metadata = nullptr);
  ~COrbPIMDataStoreConnML() override;

  // IStoreBackend
  HRESULT GetFolderList(DWORD dwOptions, VARIANT* pvstrFolders) override;
  HRESULT GetLUIDList(DWORD dwOptions, BSTR strFolder, VARIANT* pvstrLUIDS) override;
  HRESULT GetDataItem(DWORD dwOptions, BSTR strLUID, IUnknown** pUnkDataItem) override;
  HRESULT GetData(BSTR strLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                  VARIANT* pVarData) override;
  HRESULT GetDevInfo(DWORD dwOptions, BSTR* pbsDevInfo) override;
  HRESULT SetSlowSyncRequest() override;
  DWORD SyncTypeCode() override { return GetSyncStatus(); }
  HRESULT FinishSync() override;

  // IConnMLStoreBackend
  HRESULT Init(DWORD storeType, std::u16string_view deviceId, COrbPIMDataStoreHandler* owner,
               DWORD deviceLevel, DWORD userProcessId) override;
  HRESULT QueueChanges(VARIANT* items, DWORD options) override;
  HRESULT DeleteItem(DWORD dwOptions, BSTR strItemName, LONGLONG iItemUID) override;
  HRESULT AddItem(DWORD dwOptions, BSTR strItemName, LONGLONG iSize, FILETIME fTime,
                  VARIANT* pVarFileData, BSTR strValue, LONGLONG* piItemUID,
                  LONGLONG* piFolderUID, DWORD* pdwFileLenNeeded,
                  VARIANT* pVarMetaData) override;
  HRESULT RepeatCompletion() override { return S_OK; }
  ConnMLCmdNotify* CmdNotify() override { return this; }

  // Media files only: flushes the cache's queue and waits (up to 45 s).
  HRESULT FlushCache();
  // Reports each queued command's current result to its data item; empties the queues.
  HRESULT AbortPendingCommands();
  // 200 or 201; 201 without a state record.
  DWORD GetSyncStatus();

  // ConnMLCmdNotify (contracts in conml/cmd_notify.h)
  HRESULT GetStoreInfo(DWORD* storeType, platform::Bstr* deviceStoreName, DWORD* dataProviderId,
                       DWORD* contextValue) override;
  HRESULT EndSync(HRESULT sessionResult) override;
  HRESULT StoreClosed(HRESULT result, platform::Bstr anchor) override;
  HRESULT BeginSync(bool anchorPresent, platform::Bstr anchor, bool* formatFlag,
                    bool* fullListing) override;
  HRESULT SetOpenedStore(DWORD dataProviderId, BSTR storeName) override;
  HRESULT ItemFromPhone(ULONGLONG itemId, DWORD parentId, const char* mimeType,
                        DWORD contentLength, platform::HeapBlock* content) override;
  HRESULT GetCreateBatches(std::vector<ConnMLBatch>* batches, DWORD* totalCount) override;
  HRESULT CreateResult(DWORD createKey, DWORD newIdLow, DWORD newIdHigh,
                       HRESULT result) override;
  HRESULT GetReplaceBatches(std::vector<ConnMLBatch>* batches) override;
  HRESULT ReplaceResult(ULONGLONG itemId, HRESULT result) override;
  HRESULT ItemDeletedOnPhone(ULONGLONG itemId) override;
  HRESULT ItemMovedOnPhone(ULONGLONG itemId, DWORD parentId) override;
  HRESULT GetDeleteIds(std::vector<ULONGLONG>* ids) override;
  HRESULT DeleteResult(ULONGLONG itemId, HRESULT result) override;
  HRESULT DeleteAllResult(HRESULT result) override;
  HRESULT GetMoveList(std::vector<std::pair<DWORD, DWORD>>* moves) override;
  HRESULT MoveResult(ULONGLONG itemId, HRESULT result) override;
  HRESULT SaveStoreFormat(const BYTE* document, DWORD length) override;
  HRESULT ReportProgress(DWORD stepKind) override;
  HRESULT ItemDataChunk(DWORD length, const BYTE* data, DWORD* neededLength) override;
  bool ShouldListChanges() override;
  bool NeedsFullListing() override;
  HRESULT FilterReadList(std::vector<DWORD>* ids) override;
  HRESULT RefreshMediaRecords(std::map<LONGLONG, MediaRecord>* records) override;
  HRESULT GetPendingData(bool creates, std::vector<ConnMLPendingData>* pending) override;

  // For tests and diagnostics.
  const SyncStoreInfo& StoreInfoForTest() const { return storeInfo_; }
  std::size_t KnownItemCount();
  bool StoreFormatWanted() const { return storeFormatWanted_; }
  const std::u16string& StoreFormatPath() const { return storeFormatFile_; }
  std::optional<SyncAnchorState> StateForTest();
  DWORD DataProviderId() const { return dataProviderId_; }

  // The store table row of a store type; null for any other value.
  struct StoreRow {
    DWORD storeType;
    const char* mimeType;
    const char16_t* deviceStoreName;
    const char16_t* localStoreName;
    DWORD dataProviderId;
    DWORD defaultParent;
    DWORD commandMask;
    bool folders;
  };
  static const StoreRow* FindStoreRow(DWORD storeType) noexcept;

 private:
  // A notification to send once the state lock is released.
  struct Notice {
    DWORD kind = 0;
    DWORD flags = 0;
    ULONGLONG uid = 0;
    std::u16string text;  // the folder path of an item, the name of a folder
  };
  // What a callback collected under the state lock, for after it.
  struct Deferred {
    std::vector<Notice> notices;
    // Commands that left the queues and whose results are to be reported.
    std::vector<std::unique_ptr<PendingCommand>> finished;
  };

  void InitLocked(DWORD storeType, std::u16string_view deviceId, DWORD deviceLevel,
                  DWORD userProcessId);
  void BuildStoreInfo(DWORD storeType);
  void LoadState();
  void SaveStateLocked();
  void CheckStoreFormatFile(bool contextWasSet);
  void LoadCacheFolders();
  void LoadFolderItems(DWORD folderId);

  void QueueChangesLocked(VARIANT* items, DWORD options);
  std::unique_ptr<PendingCommand> ReadChange(IUnknown* unknown);
  void EnqueueLocked(std::unique_ptr<PendingCommand> command, Deferred* deferred);
  // Offers `command` to the folder adds of `queue` (recursively); true when one took it.
  static bool AttachToFolderAdd(CommandQueue& queue, std::unique_ptr<PendingCommand>& command);
  static bool HasFolderAdd(const CommandQueue& queue, std::u16string_view path);
  void QueueChildrenLocked(PendingCommand& parent, DWORD folderId, Deferred* deferred);
  void ClearQueuesLocked();
  CommandQueue& QueueOf(DWORD command);
  DWORD NextKey() { return ++lastKey_; }

  // The folder list entries.
  SyncFolderInfo* FindFolder(DWORD id);
  std::u16string FolderPathOf(DWORD id);
  SyncFolderInfo MakeFolder(DWORD id, DWORD parent, std::u16string name, bool fromPhone) const;
  // Registers a folder the phone reported: 0 new, 4 changed, ORB_E_FOLDER_EXISTS present.
  HRESULT RegisterFolderLocked(const SyncFolderInfo& folder);
  void RemoveFolderLocked(DWORD id);

  DWORD NormaliseParent(DWORD parent, bool item) const;
  // The status value of MMS content, and for a one-byte report the cached content after it.
  DWORD StatusRule(ULONGLONG uid, std::vector<BYTE>* content);
  std::vector<BYTE> ReadCached(ULONGLONG uid);
  void StoreInCache(ULONGLONG uid, DWORD parent, std::vector<BYTE> content);

  // The progress rule of the command callbacks: S_OK, or ORB_E_CANCELLED.
  HRESULT ProgressStep(DWORD step, bool dropQueuesOnCancel);
  // The end of a reporting callback: results and notices out, then its failure recorded as
  // the session's, or the progress rule.
  HRESULT Finish(Deferred& deferred, HRESULT hr, DWORD step, bool dropQueuesOnCancel);
  // Under the state lock: the first command of `queue` for `itemId`, taken out; or null.
  static std::unique_ptr<PendingCommand> TakeById(CommandQueue& queue, ULONGLONG itemId);
  static std::u16string Decimal(ULONGLONG value);
  void Notify(const Notice& notice);
  void Flush(Deferred& deferred);
  static void ReportResult(PendingCommand& command);
  void RecordFailure(HRESULT hr);
  bool NotificationsWanted() const;

  // AddItem's parts (conml_media_items.cc), under the store lock; failures raised.
  HRESULT AddMediaFile(DWORD options, std::u16string_view path, std::u16string_view name,
                       ULONGLONG uid, LONGLONG size, LONGLONG fileTime, VARIANT* fileData,
                       ULONGLONG* storedUid, LONGLONG* folderUid, VARIANT* metadataOut);
  void RememberMediaFile(ULONGLONG uid, DWORD folder, std::optional<ULONGLONG> forgotten);

  void WriteBatches(CommandQueue& queue, DWORD kind, std::vector<ConnMLBatch>* batches,
                    std::size_t batchSize);
  std::vector<BYTE> SentContent(const PendingCommand& command) const;

  CUserSession& session_;
  ISessionPlatform& platform_;

  COrbPIMDataStoreHandler* owner_ = nullptr;
  std::u16string deviceStoreName_;
  std::string mimeType_;
  std::string mimeVersion_ = "1.0";
  std::u16string localStoreName_;
  std::u16string deviceId_;
  DWORD deviceLevel_ = 0;
  DWORD dataProviderId_ = 0;
  DWORD storeType_ = 0;
  DWORD defaultParent_ = 0;
  HRESULT sessionResult_ = S_OK;

  CCriticalSection storeLock_;
  CCriticalSection stateLock_;
  CFileAccess stateFile_;
  std::optional<SyncAnchorState> state_;
  CommandQueue creates_, replaces_, moves_, deletes_;
  DWORD lastKey_ = 0;
  KnownItemMap known_;
  std::set<ULONGLONG> unseenItems_;
  std::set<DWORD> unseenFolders_;
  std::set<ULONGLONG> newMediaIds_;
  // The ids the phone listed in this run: a second report of one is refused.
  std::unordered_set<ULONGLONG> reported_;
  // The ids the phone gave to creates in this run: a second create given one is refused.
  std::unordered_set<ULONGLONG> created_;
  bool fullListing_ = false;
  DWORD postedSinceFlush_ = 0;
  DWORD flushEvery_ = kFirstFlushItems;
  SyncStoreInfo storeInfo_;
  std::u16string stateFileName_;
  std::u16string storeFormatFile_;
  bool storeFormatWanted_ = false;
  std::atomic<bool> cancelled_{false};
  bool legacyMms_ = false;
  bool opened_ = false;
  // Reads the phone's metadata answers of AddItem; made at the first one.
  std::unique_ptr<CMOSAMetadata> phoneMetadata_;
};

}  // namespace orbpim
