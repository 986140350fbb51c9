// CMOSADBCommon: the local-cache half of a data store. It owns the content database handler
// of its store (chosen by the store identifier) and one worker thread. Writers never touch
// the database: they post change tasks (CNtfData), which the worker applies in batches, one
// transaction per batch, and the database is closed again when the store has been idle.
// Readers call the read operations on their own threads, under the store lock.
//
// The worker's rhythm:
//   - ordinary changes (folders, deletes, stores, resets) wait for an 800 ms lull after the
//     last of a burst and are then applied together;
//   - urgent changes (urgent deletes and stores, media file records) are applied as soon as
//     no other task waits, and arm the idle close;
//   - a flush request applies what is pending at once and signals the flush done event;
//   - keep-alive tasks (posted by every locked read, by PostReset when asked, and by the
//     media-file operations) arm the idle close, at once when nothing else is due, else
//     for when the batch waiting for its lull is done;
//   - the idle close shuts the database 10,000 ms after it was armed, when nothing is
//     pending (never a database that could only be opened as the interactive user).
// In a process that works for the desktop user (CUserSession::ServesAnotherUser) the
// database is opened and written as that user from the start, so the files are theirs.
// Every task of a batch is all or nothing inside the batch's transaction: a task that fails
// changes nothing at all (a savepoint takes it back), and the batch still commits the others.
// The contact-group store writes the membership changes of a committed batch into the
// contacts database's change log, in one transaction of that file.
//
// Locks, in this order: the store lock (a critical section; held by the worker for a whole
// batch or idle close and by every read operation), then the database mutex (named after the
// device folder and the file, so it is shared by every store object of every process that
// writes the same file; held for a whole batch, waited for at most 20,000 ms, after which the
// batch goes ahead all the same), then, for contact groups only, the contacts database's
// mutex (5,000 ms). The inbox's lock and the worker queue's lock are innermost; posting never
// waits for the store lock.
//
// Lifetime: InitStore starts the worker; the destructor stops it (waiting for a batch under
// way to end), then discards the tasks not yet applied without applying them, so a store
// whose changes must survive calls FlushAndWait first. Stores derived from this class call
// FinalStop() first in their destructors (runtime/thread_oper.h).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/db_handler.h"
#include "cache/media_metadata.h"
#include "cache/records.h"
#include "platform/owners.h"
#include "platform/sync.h"
#include "runtime/auto_lock.h"
#include "runtime/operation.h"
#include "runtime/user_session.h"
#include "runtime/wait_object.h"
#include "store/convert_data.h"

namespace orbpim {

// The kinds of change tasks.
enum NtfKind : DWORD {
  kTaskWriteFolder = 1,
  kTaskDeleteFolder = 2,
  kTaskDeleteItem = 3,
  kTaskStoreItem = 4,
  kTaskFlush = 5,
  kTaskKeepAlive = 6,
  kTaskReset = 7,
  kTaskDeleteItemUrgent = 8,
  kTaskStoreItemUrgent = 9,
  kTaskMediaKeepAlive = 10,
  kTaskStoreFile = 11,
};

// One change task. Owned by whoever holds it; the owners free its data with it.
struct CNtfData {
  DWORD kind = 0;
  LONGLONG uid = 0;        // item or folder uid
  LONGLONG folderUid = 0;  // the item's folder, or the folder's parent
  platform::Bstr name;     // folder name (kind 1)
  DWORD dataLength = 0;    // bytes of `data`
  HeapBlock data;          // item data (kinds 4, 9)
  // A media file (kind 11, and the store tasks of the media-file store).
  std::unique_ptr<MediaRecord> media;
  DWORD extra = 0;          // MMS status (kinds 4, 9)
  platform::Bstr mimeType;  // folder MIME type (kind 1)
};

// The database file of a store identifier ("MOSAContact.db", ...); empty for an identifier
// that is not one store.
std::u16string_view DatabaseFileNameOf(DWORD storeId) noexcept;

class CMOSADBCommon : public CMOSAOperation<CNtfData>, public HelpToConvertData {
 public:
  static constexpr DWORD kOrdinaryLullMs = 800;
  static constexpr DWORD kIdleCloseMs = 10000;
  static constexpr DWORD kBatchMutexWaitMs = 20000;
  static constexpr DWORD kMemberMutexWaitMs = 5000;
  static constexpr DWORD kFlushAndWaitMs = 45000;

  // What the worker has done, for diagnostics.
  struct Counters {
    DWORD batches = 0;      // transactions committed
    DWORD compactions = 0;  // Vacuum runs
    DWORD idleCloses = 0;   // closes by the idle time-out
  };

  // `session` finds the data folder and impersonates; `metadata` (may be null) extracts and
  // completes media metadata: without one, media file records are stored as they come and
  // stored metadata is handed out as stored. Both must outlive the object.
  explicit CMOSADBCommon(CUserSession& session = ProcessUserSession(),
                         IMediaMetadataCodec* metadata = nullptr);
  CMOSADBCommon(const CMOSADBCommon&) = delete;
  CMOSADBCommon& operator=(const CMOSADBCommon&) = delete;
  ~CMOSADBCommon() override;

  // --- Initialisation ---

  // Prepares the store `storeId` of the phone whose folder inside the data folder is
  // `deviceFolderName` (the stores pass the device identifier): works out the database path
  // <data folder><device folder>/<file>, creates the handler, the database mutex (named
  // "<device folder>/<file>") and starts the worker. Opens nothing and creates no folder:
  // the device folder must exist before the first batch or read. `mmsPrefixByte`: MMS data
  // handed in carries one leading byte that is not stored. `reserved` is not used, nor is
  // `processId`: the data folder is the session's, which belongs to the interactive user,
  // the user of the process the access handler hands to its stores (EnsureOpen takes it).
  // S_OK; ORB_E_UNEXPECTED (0x80100010) for an identifier without a database, an empty data
  // folder, a second InitStore or a worker that cannot start; ORB_E_INVALID_ARGUMENT
  // (0x80100013) for a device folder name that is not one plain folder name; E_OUTOFMEMORY
  // when the path cannot be built; the database mutex's creation failure.
  HRESULT InitStore(DWORD storeId, std::u16string_view deviceFolderName, bool mmsPrefixByte,
                    bool reserved, DWORD processId);

  // Opens the database unless it is open. A file that cannot be opened as the caller
  // (ORB_E_DATABASE_OPEN) is opened while impersonating the user of `processId` (0: the
  // interactive user); from then on every batch on it impersonates the interactive user and
  // the idle close leaves it open. S_OK; ORB_E_INVALID_ARGUMENT before InitStore; the
  // handler's failure (ORB_E_DATABASE_OPEN, ORB_E_SYSTEM_CALL, ...). Takes the store lock;
  // may block for the busy rule of the handler (about 20 s at most).
  HRESULT EnsureOpen(DWORD processId);

  // --- Posting (any thread; never waits for the store lock) ---
  // Each returns S_OK once the task is queued (or when the operation posts nothing by its
  // rule), ORB_E_POINTER (0x80100012) for a null uid text, ORB_E_UNEXPECTED when memory
  // runs out, ORB_E_NOT_READY (0x80100004) before InitStore (the task then discarded). Uid
  // texts are signed decimal numbers (saturating at the 64-bit bounds; no digits: 0).

  // Writes a folder; with uid 0 only the root (name "\"), anything else posts nothing.
  // `name` may be null; `mimeType` is taken over.
  HRESULT PostFolder(LONGLONG folderUid, LONGLONG parentUid, const char16_t* name,
                     platform::Bstr mimeType);
  HRESULT PostFolderText(const char16_t* folderUid, const char16_t* parentUid,
                         const char16_t* name);
  // Deletes a folder with its subtree and items; uid 0 posts nothing.
  HRESULT PostDeleteFolder(LONGLONG folderUid);
  HRESULT PostDeleteFolderText(const char16_t* folderUid);
  HRESULT PostDeleteItem(LONGLONG uid, bool urgent);
  HRESULT PostDeleteItemText(const char16_t* uid);
  // Stores an item: a copy of `data`; `mmsStatus` is kept for MMS.
  HRESULT PostItem(LONGLONG uid, LONGLONG folderUid, std::span<const BYTE> data, DWORD mmsStatus,
                   bool urgent);
  // Stores an item, taking over `*data` (a process-heap block of at least `length` bytes,
  // or empty with length 0): on S_OK *data is empty. ORB_E_POINTER for null `data`,
  // ORB_E_INVALID_ARGUMENT when the block is shorter than `length` (the block stays).
  HRESULT PostItem(LONGLONG uid, LONGLONG folderUid, HeapBlock* data, DWORD length, DWORD mmsStatus,
                   bool urgent);
  // Stores a copy of an item the sync engine delivered. A folder text beginning with
  // "./4097/4100/", "./4097/4098/", "./4097/4099/" or "./4097/4101/" names folder 4100,
  // 4098, 4099 or 4101; any other text is a decimal folder uid (null: 0).
  HRESULT PostSyncItem(const char16_t* folder, const char16_t* uid, std::span<const BYTE> data,
                       DWORD mmsStatus);
  // Stores a media file record (taken over), its metadata prepared on the worker.
  // ORB_E_POINTER for a null record.
  HRESULT PostFileRecord(LONGLONG uid, LONGLONG folderUid, std::unique_ptr<MediaRecord> record);
  // Writes a store-reset row into the change log; with `keepAlive` also arms the idle close.
  HRESULT PostReset(bool keepAlive);
  // Asks the worker to apply what is pending now.
  HRESULT PostFlush();
  // PostFlush for a long burst of posts: then waits until the flush posted before this one
  // has run, so that no more than two flushes' worth of posted copies are held at a time
  // while the worker writes the last one. Gives up waiting after 45,000 ms and returns
  // S_OK: the burst goes on, unbounded, rather than fail. A posting failure as PostFlush.
  HRESULT PostFlushBounded();
  // PostFlush, then waits up to 45,000 ms for that flush to have run, so that every task
  // posted before the call is applied (a flush asked for earlier does not end the wait).
  // S_OK once it ran (its batch committed or, when the transaction could not start, left
  // pending); ORB_E_TIMEOUT (0x80100022) when it did not run in time; a posting failure.
  HRESULT FlushAndWait();
  // Waits for the flushes asked for so far to have run: up to 600,000 ms while the database
  // is open, else 30,000 ms, and another 30,000 ms when it has opened meanwhile. S_OK or
  // ORB_E_TIMEOUT.
  HRESULT WaitForFlush();

  // --- Reads (the caller's thread, under the store lock) ---
  // The "locked" reads open the database when needed (failure: ORB_E_UNEXPECTED) and arm
  // the idle close afterwards. The others answer from a database a caller has opened (never
  // opened: ORB_E_NOT_READY, 0x80100004); one that the idle close has shut since is opened
  // again for them, and its idle close armed anew. All: ORB_E_INVALID_ARGUMENT before
  // InitStore, ORB_E_POINTER for a null output, the handler's failure (ORB_E_NOT_FOUND for no
  // row).

  // Locked. The item's folder uid and data length (both cut to 32 bits), its data (a new
  // process-heap block, owned by `*data`) and, for MMS, its status (`mmsStatus` may be
  // null). Notes come as UTF-8 text with a terminating zero byte counted in the length
  // (ORB_E_OUT_OF_MEMORY 0x80100015 when the text cannot be converted). The media-file
  // store has no item data: ORB_E_NOT_SUPPORTED (0x80100024).
  HRESULT ReadItem(LONGLONG uid, DWORD* folderUid, DWORD* length, HeapBlock* data,
                   DWORD* mmsStatus);
  // Locked. Appends the uids of the items filed in the folder.
  HRESULT GetFolderItemUidsLocked(std::vector<LONGLONG>* uids, LONGLONG folderUid);
  // Append every item uid / folder uid.
  HRESULT GetAllItemUids(std::vector<LONGLONG>* uids);
  HRESULT GetAllFolderUids(std::vector<LONGLONG>* uids);
  // The folder's parent (cut to 32 bits) and name (null when it has none).
  HRESULT GetFolderInfo(LONGLONG folderUid, DWORD* parentUid, platform::Bstr* name);
  // Locked; media files. The low 32 bits of the file's version; 0 (S_OK) for no row.
  HRESULT GetFileVersion(LONGLONG uid, DWORD* version);

  // The metadata codec given at construction (may be null).
  IMediaMetadataCodec* MetadataCodec() const { return metadata_; }

  // --- Media-file operations (locked; the media-file store only, else
  // ORB_E_NOT_SUPPORTED) ---

  // Copies the stored file `oldUid` to `newUid` under the new name and device path (the
  // file data only when it is the whole file), and removes the old one unless `keepSource`:
  // posts the delete and the store (urgent ones when `urgent`). S_OK; ORB_E_UNEXPECTED for a
  // uid of 0 or a database that cannot be opened; ORB_E_MEDIA_ROW_MISMATCH (0x80400004)
  // when the old row is missing or has another name or device path (exact comparison);
  // ORB_E_OUT_OF_MEMORY. When nothing was posted the idle close is armed instead.
  HRESULT CopyFileRecord(bool keepSource, LONGLONG oldUid, std::u16string_view oldName,
                         std::u16string_view oldDevicePath, LONGLONG newUid,
                         std::u16string_view newName, std::u16string_view newDevicePath,
                         bool urgent);
  // Rewrites the stored file `uid` with a new size and, unless `modifiedTime` is 0, a new
  // modified time (the stored file data goes when the size changed); checked against name
  // and device path as CopyFileRecord checks, and posted the same way.
  HRESULT UpdateFileRecord(LONGLONG uid, std::u16string_view name, std::u16string_view devicePath,
                           LONGLONG size, LONGLONG modifiedTime, bool urgent);
  // The stored metadata of a file, as a byte array (VT_ARRAY | VT_UI1) in `*metadata`
  // (replaced), after checking the row against what the caller expects: name and device
  // path (exact), size, and, unless `modifiedTime` is 0, the modified time within 2 s. An
  // image (folder 10) whose whole file is stored (more than 100 bytes) gets that file as its
  // thumbnail when it has no metadata, or when its metadata is shorter than 1,024 bytes and
  // decodes as an image whose thumbnail is not explicitly empty; the database is not
  // changed. S_OK; ORB_E_MEDIA_ROW_MISMATCH for no row, a mismatch or no metadata;
  // ORB_E_OUT_OF_MEMORY.
  HRESULT GetFileMetadata(LONGLONG uid, std::u16string_view name, std::u16string_view devicePath,
                          LONGLONG size, LONGLONG modifiedTime, platform::Variant* metadata);
  // Every stored file's record without its blobs into `*records` (by uid, replacing entries
  // of the same uid); rows that cannot be read are skipped. Until a call has listed the
  // uids once, JPEG images whose stored metadata looks suspicious are checked, and those
  // whose metadata is to be extracted again come back with metadataLength 0. S_OK or the
  // failure of listing the uids.
  HRESULT LoadFileRecords(std::map<LONGLONG, MediaRecord>* records);

  // --- State ---
  DWORD StoreId() const { return storeId_; }  // the landmark store's 0x400 reads 0x100000
  const std::u16string& DatabasePath() const { return databasePath_; }
  bool IsDatabaseOpen() const { return databaseOpen_.load(); }
  Counters GetCounters() const;
  // Tasks posted and not yet taken by the worker (a snapshot: others may post meanwhile).
  std::size_t WaitingTasks() const { return inboxCount_.load(); }

 protected:
  // The worker's operations.
  HRESULT ProcessTask(Item task) override;
  HRESULT OnIdleTimeout() override { return FlushTasks(); }
  // Applies the pending tasks in one transaction, or closes an idle database (see above).
  // Worker thread only. S_OK; the failure of beginning or committing the transaction.
  HRESULT FlushTasks();

  // Under the store lock: open the database when needed (still closed: ORB_E_UNEXPECTED),
  // then run "BEGIN TRANSACTION", "COMMIT TRANSACTION" (retried while another connection
  // keeps the file locked, rolled back when that lasts past the busy rule) or Vacuum.
  HRESULT BeginTransaction();
  HRESULT CommitTransaction();
  HRESULT CompactDatabase();
  // Closes the database (takes the store lock).
  void CloseDatabase();

  // The store lock, for derived stores that must see no half batch.
  CCriticalSection& StoreLock() { return storeLock_; }

 private:
  // The worker's wake-up: the tasks are waiting in the inbox.
  static constexpr DWORD kTaskDrainInbox = 0;
  static std::unique_ptr<CNtfData> MakeTask(DWORD kind);
  // Hands a task to the worker (see inbox_ below); a flush gets its number (`*flush`, may
  // be null). S_OK; ORB_E_NOT_READY before InitStore.
  HRESULT Queue(std::unique_ptr<CNtfData> task, ULONGLONG* flush = nullptr);
  void FlushRan(ULONGLONG number);
  bool FlushHasRun(ULONGLONG number);
  HRESULT WaitForFlushNumber(ULONGLONG number, DWORD timeout);
  void PostKeepAlive(DWORD kind);
  void HandleTask(std::unique_ptr<CNtfData> task);
  bool MoreTasksWaiting() const;
  template <class Body>
  HRESULT Locked(bool open, DWORD keepAlive, Body&& body);
  // The unlocked reads: under the store lock, with a database the idle close shut opened
  // again.
  template <class Body>
  HRESULT Unlocked(Body&& body);
  HRESULT DataFolder(std::u16string* folder);

  void ApplyTasks(std::span<std::unique_ptr<CNtfData>> tasks);
  void ApplyGroup(std::span<std::unique_ptr<CNtfData>> tasks);
  void ApplyAtomically(CNtfData& task);
  HRESULT ApplyTask(CNtfData& task);
  HRESULT StoreFolder(CNtfData& task);
  HRESULT WriteResetMarker();
  HRESULT StoreItem(CNtfData& task);
  HRESULT RemoveItem(LONGLONG uid);
  void PrepareFileRecord(MediaRecord* record);
  HRESULT WriteMemberChanges(std::vector<ChangeRecord>* changes);
  // COMMIT TRANSACTION on `handler`, retried under the busy rule while another connection's
  // lock keeps it from finishing; rolled back when that outlasts the rule.
  static HRESULT CommitWithRetry(CMOSADBHandler& handler);
  bool CompactionDue() const;

  // Under the store lock, open: the stored row with its metadata and (when it is the whole
  // file) its file data; raises ORB_E_MEDIA_ROW_MISMATCH for no row or another name or path.
  std::unique_ptr<MediaRecord> ReadWholeFileRecord(LONGLONG uid, std::u16string_view name,
                                                   std::u16string_view devicePath);
  void PostFileStore(std::unique_ptr<MediaRecord> record, bool urgent);
  void CheckStoredMetadata(LONGLONG uid, MediaRecord* record);
  void CompleteThumbnail(LONGLONG uid, const MediaRecord& stored, std::vector<BYTE>* metadata);

  CUserSession& session_;
  IMediaMetadataCodec* const metadata_;

  // Set by InitStore before the worker starts, constant afterwards.
  DWORD storeKind_ = 0;  // the store identifier as given (0 before InitStore)
  DWORD storeId_ = 0;    // as kept
  LONG resetItemKind_ = 0;
  bool compactsEarly_ = false;
  std::u16string deviceFolderName_;
  std::u16string deviceFolderPath_;  // ends with the path separator
  std::u16string databasePath_;
  bool mmsPrefixByte_ = false;
  std::unique_ptr<CMOSADBHandler> handler_;

  CCriticalSection storeLock_;
  CMOSAWaitObject databaseMutex_;  // after storeLock_ in the lock order
  // Guarded by storeLock_ (written only under it; read without it where a stale answer
  // does no harm).
  std::atomic<bool> databaseOpen_{false};
  bool openAsUser_ = false;
  // The idle close shut the database and nothing has opened it since.
  bool idleClosed_ = false;
  // The process works for the desktop user (root, a service): the database is made, opened
  // and written as that user (set by InitStore, constant afterwards).
  bool servesAnotherUser_ = false;
  bool compactionPending_ = true;
  bool metadataCheckPending_ = true;

  // Tasks on their way to the worker, in posting order. The worker's own queue carries only
  // wake-ups, one per burst, so that posting a burst costs one hand-over rather than one per
  // task. Lock order: innermost, held only to add or to take everything.
  CCriticalSection inboxLock_;
  std::vector<std::unique_ptr<CNtfData>> inbox_;  // guarded by inboxLock_
  bool wakePending_ = false;                      // guarded by inboxLock_
  std::atomic<std::size_t> inboxCount_{0};        // inbox_.size(), readable without the lock
  std::atomic<bool> started_{false};              // the worker runs: posts are accepted

  // Worker thread only.
  std::vector<std::unique_ptr<CNtfData>> pending_;
  std::size_t remainingInDrain_ = 0;  // tasks taken from the inbox and not yet handled
  // Contact membership changes of the batch being applied, for the contacts database.
  std::vector<ChangeRecord> memberChanges_;
  bool urgentPending_ = false;
  bool closeAfterBatch_ = false;  // a keep-alive came while a batch waited for its lull
  DWORD deleteCounter_ = 0;

  // Set while every flush asked for has run: flushesDone_ == flushesAsked_. A flush's
  // number is given when it joins the inbox, so the numbers follow the order of the tasks.
  platform::UniqueHandle flushDone_;  // manual-reset
  ULONGLONG flushesAsked_ = 0;        // guarded by inboxLock_
  ULONGLONG flushesDone_ = 0;         // guarded by inboxLock_

  std::atomic<DWORD> batches_{0};
  std::atomic<DWORD> compactions_{0};
  std::atomic<DWORD> idleCloses_{0};
};

}  // namespace orbpim
