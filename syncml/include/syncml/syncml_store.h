// COrbPIMDataStoreSyncML: the PC-side SyncML data store of one content type of one phone.
//
// It keeps the items the phone holds in a per-store state file (source ref + ".dat" in the
// phone's folder), mirrors them into the store's content database through the cache layer it
// derives from, answers the data store handler's read calls from that list, and during a
// synchronisation answers the sync engine's sixteen store commands (SyncCmdNotify) on the
// engine's thread.
//
// Contracts:
// - Every operation returns an HRESULT and throws nothing; failures inside are raised and
//   returned by the operation's outermost frame (Guard), anything unexpected becomes
//   ORB_E_UNEXPECTED (0x80100010).
// - Initialise must succeed before any other call; a store whose Initialise failed is
//   discarded by its handler.
// - The engine calls the commands between PrepareSynchronisation and OnEndSession; texts
//   and data it passes stay the engine's.
// - Database work is only queued here; the cache layer's worker applies it.
//
// Locks, outermost first: storeLock_ (initialisation and the handler's calls), then the
// folder lock of CSyncFolderHelp or recordLock_ (record list and pending list). The folder
// lock is taken inside recordLock_ only where both are needed (folder lists change under the
// record lock). The cache layer's own locks are taken by its calls, never around ours.
//
// Files are made and opened as the interactive user: in a process that runs as another user
// (root, a service) the state file (CFileAccess) and the database (CMOSADBCommon) are made
// as the desktop user, never left owned by the process's account.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/store_records.h"
#include "cache/db_common.h"
#include "platform/owners.h"
#include "runtime/auto_lock.h"
#include "runtime/user_session.h"
#include "store/data_item_internal.h"
#include "store/file_access.h"
#include "store/folder_help.h"
#include "store/store_backend.h"
#include "syncengine/sync_engine.h"
#include "syncml/conf_server_help.h"
#include "syncml/devinf.h"
#include "syncml/sync_engine.h"

namespace orbpim {

class COrbPIMDataStoreHandler;

// One client change handed to the engine in the current session.
struct PendingChange {
  // The engine writes its item id into the first 32-bit field of the reference it is given;
  // this is that field.
  struct EngineRef {
    DWORD itemId = 0;
  } ref;
  DWORD command = 0;         // the command bits of store_records.h
  std::u16string luid;       // the phone's LUID; for adds the temporary LUID until mapped
  std::u16string parentLuid; // the folder's LUID (kParentCreatedInBatch: a new folder)
  std::u16string folderPath; // the client's folder path
  std::u16string status;     // message status text
  std::u16string mimeType;
  std::u16string tempLuid;   // adds: the temporary LUID the engine knows the change by
  std::u16string engineLuid; // the LUID as the engine was given it
  std::vector<BYTE> data;
  HRESULT presetResult = ORB_E_COMMAND_PENDING;  // told to the item when nothing answers it
  bool queued = false;                // the engine accepted it
  platform::ComPtr<IOrbPIMDataItemInternal> item;
  std::vector<std::unique_ptr<PendingChange>> children;  // held back until this folder maps
};

// A pending change as the store's state shows it.
struct SyncPendingView {
  DWORD itemId = 0;
  DWORD command = 0;
  std::u16string luid;
  std::u16string parentLuid;
  std::size_t children = 0;
};

class COrbPIMDataStoreSyncML final : public ISyncMLStoreBackend,
                                     public ConfServerHelp,
                                     public SyncCmdNotify,
                                     public CMOSADBCommon,
                                     public CSyncFolderHelp {
 public:
  // What the store uses from outside; tests pass their own. Each must outlive the store.
  struct Hooks {
    CUserSession* session = nullptr;        // default: ProcessUserSession()
    ConfServerHelp::Hooks conf;             // default: the connectivity layer's service
    const CSyncEngine* engine = nullptr;    // default: the store loads its own
    std::function<DWORD()> random;          // default: a generator seeded from the clock
    // Reports of progress steps and change notifications. Default: the handler's list.
    std::function<HRESULT(DWORD step)> progress;
    std::function<void(DWORD kind, DWORD flags, std::u16string_view luid,
                       std::u16string_view sourceFolder, std::u16string_view folder)>
        notify;
    // Default: the handler's SignalCancel.
    std::function<void()> cancel;
  };

  // The five predefined message folders.
  static constexpr char16_t kInboxLuid[] = u"4098";
  static constexpr char16_t kOutboxLuid[] = u"4099";
  static constexpr char16_t kDraftsLuid[] = u"4100";
  static constexpr char16_t kSentLuid[] = u"4101";
  static constexpr char16_t kMyFoldersLuid[] = u"4104";
  // The LUID of the root folder of bookmarks and e-mail.
  static constexpr char16_t kRootFolderLuid[] = u"/";
  // Up to this many passes attach held-back children to their pending folder adds.
  static constexpr int kChildAttachPasses = 20;
  // FinishSynchronisation returns no earlier than this after it was called.
  static constexpr DWORD kFinishMinimumMs = 5;

  COrbPIMDataStoreSyncML();
  explicit COrbPIMDataStoreSyncML(Hooks hooks);
  ~COrbPIMDataStoreSyncML() override;

  // --- ISyncMLStoreBackend ---
  HRESULT Initialise(DWORD storeId, std::u16string_view deviceId,
                     COrbPIMDataStoreHandler* handler, std::u16string_view model,
                     std::u16string_view manufacturer, DWORD deviceLevel,
                     DWORD userProcessId) override;
  HRESULT PrepareSynchronisation(DWORD engineSession, VARIANT* items, DWORD mode,
                                 SyncMLRunValues& out) override;

  // --- IStoreBackend ---
  HRESULT GetFolderList(DWORD dwOptions, VARIANT* pvstrFolders) override;
  HRESULT GetLUIDList(DWORD dwOptions, BSTR strFolder, VARIANT* pvstrLUIDS) override;
  HRESULT GetDataItem(DWORD dwOptions, BSTR strLUID, IUnknown** pUnkDataItem) override;
  HRESULT GetData(BSTR strLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                  VARIANT* pVarData) override;
  HRESULT GetDevInfo(DWORD dwOptions, BSTR* pbsDevInfo) override;
  HRESULT SetSlowSyncRequest() override { return RequestSlowSync(); }
  DWORD SyncTypeCode() override { return LastSessionStatus(); }
  HRESULT FinishSync() override { return FinishSynchronisation(); }

  // Flushes the cache layer's queue, waits for it and returns the last session result.
  // Takes at least kFinishMinimumMs.
  HRESULT FinishSynchronisation();
  // The header's last session status; 201 when there is none.
  DWORD LastSessionStatus();
  // The next session runs as a slow sync: header status 201 (rewritten to the state file),
  // and the cache layer's reset and keep-alive queued.
  HRESULT RequestSlowSync();

  // --- SyncCmdNotify (the engine's thread) ---
  HRESULT OnSessionNotice() override { return S_OK; }
  HRESULT OnEndSession(HRESULT sessionResult) override;
  HRESULT OnSyncType(DWORD alertCode, BSTR sourceRef, BSTR targetRef, DWORD maxObjectSize,
                     BSTR lastAnchor, BSTR nextAnchor, DWORD* status) override;
  HRESULT OnAddItem(DWORD commandId, BSTR sourceRef, BSTR targetRef, BSTR luid,
                    BSTR parentLuid, BSTR mimeType, BSTR format, BSTR statusText,
                    DWORD dataLength, const BYTE* data, DWORD moreData, DWORD* status) override;
  HRESULT OnDeleteItem(DWORD commandId, BSTR sourceRef, BSTR targetRef, BSTR luid,
                       BSTR parentLuid, BSTR mimeType, DWORD softDelete, DWORD archive,
                       DWORD* status) override;
  HRESULT OnReplaceItem(DWORD commandId, BSTR sourceRef, BSTR targetRef, BSTR luid,
                        BSTR parentLuid, BSTR mimeType, BSTR format, BSTR statusText,
                        DWORD dataLength, const BYTE* data, DWORD moreData,
                        DWORD* status) override;
  HRESULT OnAcknowledge(DWORD commandId, BSTR sourceRef, BSTR targetRef, BSTR luid,
                        BSTR parentLuid, BSTR mimeType, BSTR statusText, DWORD dataLength,
                        const BYTE* data, DWORD* status) override;
  HRESULT OnMoveItem(DWORD commandId, BSTR sourceRef, BSTR targetRef, BSTR luid,
                     BSTR newParentLuid, BSTR mimeType, BSTR statusText, DWORD dataLength,
                     const BYTE* data, DWORD* status) override;
  HRESULT OnItemStatus(DWORD itemId, DWORD status) override;
  HRESULT OnMapItem(DWORD itemId, BSTR phoneLuid, BSTR pcLuid) override;
  HRESULT OnMessageStatus(DWORD messageId, DWORD status) override;
  HRESULT OnSessionStatistics(DWORD addsReceived, DWORD replacesReceived, DWORD deletesReceived,
                              DWORD addsSent, DWORD replacesSent, DWORD deletesSent,
                              DWORD failures) override;
  HRESULT OnDeleteStatus(DWORD itemId, DWORD status) override;
  HRESULT OnReplaceStatus(DWORD itemId, DWORD status) override;
  HRESULT OnMoveStatus(DWORD itemId, DWORD status) override;
  HRESULT GetDevInfo(BSTR* devInfo) override;

  // --- State, for the access handler and for tests ---
  const SyncStoreInfo& StoreInfo() const { return storeInfo_; }
  LONG SyncMLVersionCode() const { return versionCode_; }
  const std::u16string& ServerId() const { return serverId_; }
  const std::u16string& Database() const { return database_; }
  const std::u16string& DeviceInformation() const { return devInfo_; }
  const std::u16string& StoreFilePath() const { return storeFilePath_; }
  DWORD TemporaryIdCounter() const { return tempCounter_; }
  bool HadStateFile() const { return hadStateFile_; }
  SyncAnchorState AnchorState();
  std::vector<SyncItemRecord> Records();
  std::size_t PendingCount();
  std::vector<SyncPendingView> PendingChanges();

  // The level-1 server id for a computer name (at most 15 characters, mapped to the
  // characters a server id may hold); "MOSA_Data_Sync" without a name.
  static std::u16string LevelOneServerId(const std::u16string* computerName);

 private:

  // Steps of Initialise.
  void InitialiseLocked(DWORD storeId, std::u16string_view deviceId, std::u16string_view model,
                        std::u16string_view manufacturer, DWORD deviceLevel,
                        DWORD userProcessId);
  void FillStoreRow();
  void SetUpMessageFolders();
  void LoadStateFile();
  void CheckLegacyStateFile();
  void ReconcileCache(DWORD userProcessId);

  // Record and folder helpers; the caller holds recordLock_.
  bool IsFolderStore() const { return storeInfo_.folderStore; }
  bool IsMessageStore() const;
  DWORD ItemStatusNumber(std::u16string_view statusText, std::span<const BYTE> data) const;
  void NormaliseLuid(std::u16string* luid, std::u16string* parent) const;
  SyncItemRecord* FindRecord(std::u16string_view luid);
  // Appends a record and keeps the LUID index current; every other change of records_ calls
  // RecordsChanged, so that the next lookup indexes them again.
  SyncItemRecord& AppendRecord(SyncItemRecord record);
  // Removes every record of `luid`; how many there were.
  std::size_t EraseRecords(std::u16string_view luid);
  void RecordsChanged();
  std::u16string FolderPathOf(std::u16string_view luid);
  // Adds or updates the folder list entry of a folder record; false when nothing changed.
  bool AddFolderEntry(std::u16string_view luid, std::u16string_view parent,
                      std::u16string_view name);
  void RemoveFolderEntry(std::u16string_view luid);
  // Removes the record `luid` and, for a folder, every record below it; the removed
  // records are returned.
  std::vector<SyncItemRecord> RemoveRecordTree(std::u16string_view luid);
  // A delete done (by the phone, or answered for the PC): the records, the folder entry,
  // the cache and the clients. `path` is the folder path reported.
  void RemoveDeleted(const std::u16string& luid, bool folder, const std::u16string& path);
  // Applying an item from the phone (slots 3, 5, 9, 13): the new record joins the list and
  // the cache and the clients learn of it. `replaced`: a record of that LUID was removed.
  void ApplyItem(std::u16string_view luid, std::u16string_view parent,
                 std::u16string_view mimeType, std::u16string_view statusText,
                 std::vector<BYTE> data, bool replaced);
  void PostItemToCache(const SyncItemRecord& record);
  // A session's items go to the cache while it runs: every kPostsPerBoundedFlush posts the
  // worker is asked to apply them (a lull never comes while the phone keeps sending). Called
  // without recordLock_, since the bounded flush may wait for the worker.
  void FlushIfDue();
  void Notify(DWORD kind, DWORD flags, std::u16string_view luid,
              std::u16string_view sourceFolder, std::u16string_view folder);
  void PostRemoval(const SyncItemRecord& record);
  std::vector<BYTE> PhoneData(const BYTE* data, DWORD length) const;

  // Pending changes; the caller holds recordLock_.
  PendingChange* FindPending(DWORD itemId);
  std::unique_ptr<PendingChange> TakePending(DWORD itemId);
  void CompleteChange(PendingChange& change, const std::u16string* luid, HRESULT hr);
  void DropPending();
  std::u16string NextTemporaryLuid();
  // Queues one change with the engine; S_OK or the engine's refusal.
  HRESULT QueueWithEngine(PendingChange& change, bool waitMoreData);
  void SendHeldBackChildren(PendingChange& folder);

  // Handing client data items to the engine (PrepareSynchronisation step 3).
  void PrepareLocked(DWORD engineSession, VARIANT* items, DWORD mode, SyncMLRunValues& out);
  void TakeClientItem(IUnknown* unknown, std::vector<std::unique_ptr<PendingChange>>* heldBack);
  void PrepareClientData(PendingChange& change) const;
  void EngineNames(const PendingChange& change, std::u16string* luid,
                   std::u16string* parent) const;
  bool FolderAddPending(std::u16string_view folderPath);
  static PendingChange* FindPendingFolderAdd(std::vector<std::unique_ptr<PendingChange>>& list,
                                             std::u16string_view folderPath);

  // The commands' shared frame: progress, cancellation, first failure.
  HRESULT Progress(DWORD step);
  void NoteFailure(HRESULT hr);
  HRESULT PhoneChange(BSTR luid, BSTR parentLuid, BSTR mimeType, BSTR statusText,
                      DWORD dataLength, const BYTE* data, DWORD* status, bool replace);
  HRESULT AnswerStatus(DWORD itemId, DWORD status, DWORD command);

  void WriteStateFile(HRESULT sessionResult);
  const CSyncEngine& Engine();

  Hooks hooks_;
  CUserSession& session_;
  CSyncEngine ownEngine_;

  CCriticalSection storeLock_;
  CCriticalSection recordLock_;
  COrbPIMDataStoreHandler* handler_ = nullptr;
  CFileAccess stateFile_;
  SyncAnchorState anchor_;
  std::vector<SyncItemRecord> records_;                  // guarded by recordLock_
  // Each LUID's first position in records_ (a slow sync looks up every item the phone sends);
  // made again on the first lookup after records_ changed other than by AppendRecord.
  std::unordered_map<std::u16string, std::size_t> recordIndex_;  // guarded by recordLock_
  bool recordIndexValid_ = false;                                // guarded by recordLock_
  std::vector<std::unique_ptr<PendingChange>> pending_;  // guarded by recordLock_
  SyncStoreInfo storeInfo_;                              // folders: the folder lock
  DWORD datastore_ = 0;
  LONG versionCode_ = kSyncMLVersion11;
  DWORD tempCounter_ = 0;
  HRESULT lastResult_ = S_OK;
  std::u16string deviceId_;
  std::u16string contentType_;
  std::u16string sourceRef_;
  std::u16string displayName_;
  std::u16string serverId_;
  std::u16string database_;
  std::u16string devInfo_;
  std::u16string stateFileName_;
  std::u16string legacyStateFile_;
  std::u16string storeFilePath_;
  std::u16string profileObject_;
  DWORD storeId_ = 0;
  DWORD level_ = 0;
  bool sessionStarted_ = false;
  bool hadStateFile_ = false;
  bool hasCache_ = false;
  std::atomic<DWORD> postsSinceFlush_{0};
  bool cancelled_ = false;
  bool folderCommands_ = false;
};

}  // namespace orbpim
