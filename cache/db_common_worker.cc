// CMOSADBCommon: the worker. It takes the posted tasks from the inbox, keeps the changes
// pending until their batch is due, and applies each batch in one transaction.
#include <optional>

#include "access/store_ids.h"
#include "blob_handlers.h"
#include "contact_groups_handler.h"
#include "contacts_handler.h"
#include "cache/db_common.h"
#include "files_handler.h"
#include "notes_handler.h"
#include "orbpim/raise.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace orbpim {
namespace {

constexpr std::u16string_view kContactsFile = u"MOSAContact.db";
// Compaction is due once more deletes than this were received (the early stores: 2).
constexpr DWORD kDeletesBeforeCompaction = 15;
constexpr DWORD kDeletesBeforeEarlyCompaction = 2;
// A batch is applied inside one savepoint, so that a task that fails can be taken back
// without the others. Savepoints are not set per task: each costs its setting up and a copy
// of every page it changes, which would make a batch several times slower.

constexpr SqlText kGroupSavepoint = "SAVEPOINT orb_tasks";
constexpr SqlText kGroupRollback = "ROLLBACK TO orb_tasks";
constexpr SqlText kGroupRelease = "RELEASE orb_tasks";
constexpr SqlText kTaskSavepoint = "SAVEPOINT orb_task";
constexpr SqlText kTaskRollback = "ROLLBACK TO orb_task";
constexpr SqlText kTaskRelease = "RELEASE orb_task";

}  // namespace

// --- Transactions ---

HRESULT CMOSADBCommon::CommitWithRetry(CMOSADBHandler& handler) {
  // A commit that finds the file locked by another connection waits as a statement does.
  BusyRule busy;
  for (;;) {
    HRESULT hr = handler.Execute("COMMIT TRANSACTION");
    // A commit that failed for a lock of another connection leaves the transaction open
    // and may be tried again; any other failure has ended it.
    if (SUCCEEDED(hr) || !handler.InTransaction()) return hr;
    if (!busy.Wait()) {
      // Left open, the transaction would make every later batch fail to begin.
      handler.Execute("ROLLBACK TRANSACTION");
      return hr;
    }
  }
}

HRESULT CMOSADBCommon::BeginTransaction() {
  CAutoLock lock(storeLock_);
  EnsureOpen(0);
  if (!databaseOpen_.load()) return ORB_E_UNEXPECTED;
  return handler_->Execute("BEGIN TRANSACTION");
}

HRESULT CMOSADBCommon::CommitTransaction() {
  CAutoLock lock(storeLock_);
  EnsureOpen(0);
  if (!databaseOpen_.load()) return ORB_E_UNEXPECTED;
  return CommitWithRetry(*handler_);
}

HRESULT CMOSADBCommon::CompactDatabase() {
  CAutoLock lock(storeLock_);
  EnsureOpen(0);
  if (!databaseOpen_.load()) return ORB_E_UNEXPECTED;
  HRESULT hr = handler_->Vacuum();
  if (SUCCEEDED(hr)) compactions_.fetch_add(1);
  return hr;
}

void CMOSADBCommon::CloseDatabase() {
  CAutoLock lock(storeLock_);
  databaseOpen_.store(false);
  if (handler_) handler_->Close();
}

// --- Taking the tasks ---

HRESULT CMOSADBCommon::ProcessTask(Item task) {
  if (!task) return ORB_E_POINTER;
  if (task->kind != kTaskDrainInbox) {
    HandleTask(std::move(task));
    return S_OK;
  }
  // Take what has come until the inbox stays empty; posts made meanwhile need no wake-up of
  // their own.
  std::vector<std::unique_ptr<CNtfData>> taken;
  for (;;) {
    {
      CAutoLock lock(inboxLock_);
      if (inbox_.empty()) {
        wakePending_ = false;
        return S_OK;
      }
      taken.swap(inbox_);
      inboxCount_.store(0);
    }
    remainingInDrain_ = taken.size();
    for (auto& next : taken) {
      --remainingInDrain_;
      HandleTask(std::move(next));
    }
    taken.clear();
  }
}

bool CMOSADBCommon::MoreTasksWaiting() const {
  return remainingInDrain_ != 0 || inboxCount_.load() != 0 || QueuedCount() != 0;
}

void CMOSADBCommon::HandleTask(std::unique_ptr<CNtfData> task) {
  switch (task->kind) {
    case kTaskDeleteItem:
      ++deleteCounter_;
      [[fallthrough]];
    case kTaskWriteFolder:
    case kTaskDeleteFolder:
    case kTaskStoreItem:
    case kTaskReset:
      pending_.push_back(std::move(task));
      SetIdleTimeout(kOrdinaryLullMs);
      break;
    case kTaskDeleteItemUrgent:
    case kTaskStoreItemUrgent:
    case kTaskStoreFile:
      pending_.push_back(std::move(task));
      urgentPending_ = true;
      break;
    case kTaskFlush:
      FlushTasks();
      FlushRan(static_cast<ULONGLONG>(task->uid));
      SetIdleTimeout(databaseOpen_.load() ? kIdleCloseMs : INFINITE);
      return;
    case kTaskKeepAlive:
    case kTaskMediaKeepAlive:
      if (IdleTimeout() == INFINITE && databaseOpen_.load()) {
        SetIdleTimeout(kIdleCloseMs);
      } else if (!pending_.empty()) {
        // A batch is waiting for its lull (a reset asking to keep alive is one): the close
        // is armed once that batch is done.
        closeAfterBatch_ = true;
      }
      break;
    default:
      break;
  }
  // An urgent task goes as soon as nothing else is waiting, also when it had to wait
  // behind other tasks.
  if (urgentPending_ && !MoreTasksWaiting()) {
    FlushTasks();
    if (!MoreTasksWaiting()) SetIdleTimeout(kIdleCloseMs);
  }
}

// --- Batches ---

bool CMOSADBCommon::CompactionDue() const {
  if (!compactionPending_) return false;
  return deleteCounter_ >
         (compactsEarly_ ? kDeletesBeforeEarlyCompaction : kDeletesBeforeCompaction);
}

HRESULT CMOSADBCommon::FlushTasks() {
  return Guard([&]() -> HRESULT {
    CAutoLock lock(storeLock_);
    std::optional<ImpersonationScope> asUser;
    if (openAsUser_ || servesAnotherUser_) asUser.emplace(session_);
    const DWORD previous = IdleTimeout();
    SetIdleTimeout(INFINITE);
    if (pending_.empty()) {
      urgentPending_ = false;
      // A file that only the user could open stays open: reopening it would cost an
      // impersonation every time.
      if (!openAsUser_ && previous == kIdleCloseMs && databaseOpen_.load()) {
        idleCloses_.fetch_add(1);  // counted first: whoever sees the file closed sees the count
        CloseDatabase();
        idleClosed_ = true;
      }
      return S_OK;
    }

    CMOSAAutoWait batchHold(&databaseMutex_);
    batchHold.Wait(kBatchMutexWaitMs);  // not obtained in time: the batch goes ahead anyway
    Check(BeginTransaction());          // the tasks stay pending for the next batch
    std::vector<std::unique_ptr<CNtfData>> tasks;
    tasks.swap(pending_);
    urgentPending_ = false;
    memberChanges_.clear();
    ApplyTasks(tasks);
    HRESULT hr = CommitTransaction();
    if (SUCCEEDED(hr)) {
      batches_.fetch_add(1);
      // Only changes that are in the file touch the contacts' log.
      WriteMemberChanges(&memberChanges_);
    }
    memberChanges_.clear();
    tasks.clear();
    if (CompactionDue()) {
      compactionPending_ = false;
      CompactDatabase();
    }
    if (closeAfterBatch_) {
      closeAfterBatch_ = false;
      SetIdleTimeout(kIdleCloseMs);
    }
    return hr;
  });
}

void CMOSADBCommon::ApplyTasks(std::span<std::unique_ptr<CNtfData>> tasks) {
  std::size_t start = 0;
  while (start < tasks.size()) {
    const std::size_t members = memberChanges_.size();
    if (FAILED(handler_->Execute(kGroupSavepoint))) {
      for (std::size_t i = start; i < tasks.size(); ++i) ApplyAtomically(*tasks[i]);
      return;
    }
    std::size_t failed = start;
    while (failed < tasks.size() && SUCCEEDED(Guard([&] { return ApplyTask(*tasks[failed]); })))
      ++failed;
    if (failed == tasks.size()) {
      handler_->Execute(kGroupRelease);
      return;
    }
    // Take back everything since `start`; apply the tasks before the failing one again
    // (they went through), the failing one on its own, so that it leaves nothing behind,
    // and go on after it.
    handler_->Execute(kGroupRollback);
    handler_->Execute(kGroupRelease);
    memberChanges_.resize(members);
    ApplyGroup(tasks.subspan(start, failed - start));
    ApplyAtomically(*tasks[failed]);
    start = failed + 1;
  }
}

void CMOSADBCommon::ApplyGroup(std::span<std::unique_ptr<CNtfData>> tasks) {
  if (tasks.empty()) return;
  const std::size_t members = memberChanges_.size();
  if (SUCCEEDED(handler_->Execute(kGroupSavepoint))) {
    bool failed = false;
    for (auto& task : tasks) {
      if (FAILED(Guard([&] { return ApplyTask(*task); }))) {
        failed = true;
        break;
      }
    }
    if (!failed) {
      handler_->Execute(kGroupRelease);
      return;
    }
    handler_->Execute(kGroupRollback);
    handler_->Execute(kGroupRelease);
    memberChanges_.resize(members);
  }
  for (auto& task : tasks) ApplyAtomically(*task);
}

void CMOSADBCommon::ApplyAtomically(CNtfData& task) {
  // A task that fails half-way (an old row deleted, its replacement refused) must leave
  // nothing behind: the savepoint takes its statements back, the batch goes on.
  const std::size_t members = memberChanges_.size();
  const bool savepoint = SUCCEEDED(handler_->Execute(kTaskSavepoint));
  HRESULT hr = Guard([&] { return ApplyTask(task); });
  if (FAILED(hr)) memberChanges_.resize(members);
  if (!savepoint) return;
  if (FAILED(hr)) handler_->Execute(kTaskRollback);
  handler_->Execute(kTaskRelease);
}

// --- Applying one task (it may be applied twice: it must not use itself up) ---

HRESULT CMOSADBCommon::ApplyTask(CNtfData& task) {
  switch (task.kind) {
    case kTaskWriteFolder:
      return StoreFolder(task);
    case kTaskDeleteFolder:
      return handler_->DeleteFolder(task.uid);
    case kTaskDeleteItem:
    case kTaskDeleteItemUrgent:
      return RemoveItem(task.uid);
    case kTaskStoreItem:
    case kTaskStoreItemUrgent:
      return StoreItem(task);
    case kTaskReset:
      return WriteResetMarker();
    case kTaskStoreFile:
      if (task.media) PrepareFileRecord(task.media.get());
      return StoreItem(task);
    default:
      return S_OK;
  }
}

HRESULT CMOSADBCommon::StoreFolder(CNtfData& task) {
  if (task.uid == 0 && task.folderUid == 0 && storeId_ != kStoreFilesAndMedia) {
    HRESULT hr = WriteResetMarker();
    if (FAILED(hr)) return hr;
  }
  FolderRecord record;
  record.folderUid = task.uid;
  record.name = task.name;
  record.parentFolderUid = task.folderUid;
  record.mimeType = task.mimeType;
  return handler_->WriteFolder(task.uid, &record);
}

HRESULT CMOSADBCommon::WriteResetMarker() {
  ChangeRecord change{0, 0, kChangeStoreReset, resetItemKind_, 0};
  return handler_->AddChange(&change);
}

HRESULT CMOSADBCommon::StoreItem(CNtfData& task) {
  auto blob = [&](ItemRecord* record) {
    record->uid = task.uid;
    record->folderUid = task.folderUid;
    record->dataLength = task.dataLength;
    record->data = task.data.get();
  };
  switch (storeKind_) {
    case kStoreContacts: {
      ItemRecord record;
      blob(&record);
      return static_cast<MOSAContactsDBHandler&>(*handler_).InsertItem(task.uid, &record);
    }
    case kStoreCalendar: {
      ItemRecord record;
      blob(&record);
      return static_cast<MOSACalendarDBHandler&>(*handler_).InsertItem(task.uid, &record);
    }
    case kStoreSms: {
      ItemRecord record;
      blob(&record);
      return static_cast<MOSASMSDBHandler&>(*handler_).InsertItem(task.uid, &record);
    }
    case kStoreEmail: {
      ItemRecord record;
      blob(&record);
      return static_cast<MOSAEmailDBHandler&>(*handler_).InsertItem(task.uid, &record);
    }
    case kStoreMms: {
      MmsRecord record;
      blob(&record);
      if (mmsPrefixByte_ && record.data != nullptr && record.dataLength > 0) {
        ++record.data;
        --record.dataLength;
      }
      record.status = task.extra;
      return static_cast<MOSAMMSDBHandler&>(*handler_).InsertItem(task.uid, &record);
    }
    case kStoreBookmarks: {
      BookmarkRecord record;  // generic text left empty: stored as NULL
      blob(&record);
      return static_cast<MOSABookmarkDBHandler&>(*handler_).InsertItem(task.uid, &record);
    }
    case kStoreLandmarks: {
      GenericFileRecord record;  // generic text and MIME type left empty: stored as NULL
      blob(&record);
      return static_cast<MOSAGenericFileDBHandler&>(*handler_).InsertItem(task.uid, &record);
    }
    case kStoreNotes: {
      NoteRecord record;
      record.uid = task.uid;
      record.folderUid = task.folderUid;
      // The note is UTF-8 text, read up to its terminating zero byte when it has one.
      std::string_view text(reinterpret_cast<const char*>(task.data.get()),
                            task.data ? task.dataLength : 0);
      text = text.substr(0, text.find('\0'));
      std::u16string note = platform::Utf8ToUtf16(text);
      if (!note.empty()) record.note = platform::Bstr(note);
      return static_cast<MOSANotesDBHandler&>(*handler_).InsertItem(task.uid, &record);
    }
    case kStoreContactGroups: {
      auto& groups = static_cast<MOSAContactGroupsDBHandler&>(*handler_);
      ItemRecord record;
      blob(&record);
      groups.InsertMemberChanges().clear();
      HRESULT hr = groups.InsertItem(task.uid, &record);
      if (SUCCEEDED(hr)) {
        memberChanges_.insert(memberChanges_.end(), groups.InsertMemberChanges().begin(),
                              groups.InsertMemberChanges().end());
      }
      groups.InsertMemberChanges().clear();
      return hr;
    }
    case kStoreFilesAndMedia: {
      if (!task.media) return ORB_E_UNEXPECTED;
      MediaRecord& record = *task.media;
      // Metadata is stored only when its length and its bytes agree about having any.
      if ((record.metadataLength != 0) != static_cast<bool>(record.metadata))
        return ORB_E_INVALID_ARGUMENT;
      // The record's blobs and texts go with the task once the batch is done.
      return static_cast<MOSAFilesDBHandler&>(*handler_).InsertItem(task.uid, &record);
    }
    default:
      return ORB_E_UNEXPECTED;
  }
}

HRESULT CMOSADBCommon::RemoveItem(LONGLONG uid) {
  if (storeKind_ != kStoreContactGroups) return handler_->DeleteItem(uid, true);
  auto& groups = static_cast<MOSAContactGroupsDBHandler&>(*handler_);
  groups.DeleteMemberChanges().clear();
  HRESULT hr = groups.DeleteItem(uid, true);
  if (SUCCEEDED(hr)) {
    memberChanges_.insert(memberChanges_.end(), groups.DeleteMemberChanges().begin(),
                          groups.DeleteMemberChanges().end());
  }
  groups.DeleteMemberChanges().clear();
  return hr;
}

HRESULT CMOSADBCommon::WriteMemberChanges(std::vector<ChangeRecord>* changes) {
  if (changes->empty()) return S_OK;
  MOSAContactsDBHandler contacts;
  std::optional<ImpersonationScope> asUser;
  if (servesAnotherUser_) asUser.emplace(session_);
  std::u16string path = deviceFolderPath_ + std::u16string(kContactsFile);
  HRESULT hr = contacts.Open(path.c_str());
  if (hr == ORB_E_DATABASE_OPEN) {
    ImpersonationScope asUser(session_);
    hr = contacts.Open(path.c_str());
  }
  if (FAILED(hr)) return hr;
  {
    // The contacts store of the same phone writes this file too.
    CMOSAWaitObject mutex;
    CMOSAAutoWait hold(&mutex);
    const std::u16string name = deviceFolderName_ + u'/' + std::u16string(kContactsFile);
    if (SUCCEEDED(mutex.Create(name.c_str()))) hold.Wait(kMemberMutexWaitMs);
    hr = contacts.Execute("BEGIN TRANSACTION");
    for (std::size_t i = 0; SUCCEEDED(hr) && i < changes->size(); ++i) {
      hr = contacts.AddChange(&(*changes)[i]);
      if (FAILED(hr)) contacts.Execute("ROLLBACK TRANSACTION");
    }
    if (SUCCEEDED(hr)) hr = CommitWithRetry(contacts);
  }
  contacts.Close();
  return hr;
}

void CMOSADBCommon::PrepareFileRecord(MediaRecord* record) {
  // Without an extractor the record is stored as it came; a record that has its metadata
  // (also from an earlier try of the same task) keeps it and its file data.
  if (metadata_ == nullptr || !record->fileData || record->fileDataLength == 0 ||
      record->metadata) {
    return;
  }
  HRESULT hr = metadata_->ExtractRecordMetadata(record);
  // Only a whole image is worth keeping: its thumbnail can be made from it later.
  if (!(record->folderUid == 10 && record->fileDataLength >= record->fileSize)) {
    record->fileData.reset();
    record->fileDataLength = 0;
  }
  if (SUCCEEDED(hr) || record->metadata) return;
  std::vector<BYTE> marker;
  if (FAILED(metadata_->MakeErrorMetadata(hr, &marker)) || marker.empty()) return;
  HeapBlock block = platform::HeapBlockCopy(marker.size(), marker.data());
  if (!block) return;
  record->metadata = std::move(block);
  record->metadataLength = static_cast<LONGLONG>(marker.size());
}

}  // namespace orbpim
