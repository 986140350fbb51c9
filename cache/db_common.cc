// CMOSADBCommon: initialisation, opening and posting. The worker is in db_common_worker.cc,
// the read and media-file operations in db_common_reads.cc.
#include "orbpim/decimal_text.h"
#include "cache/db_common.h"

#include <new>

#include "access/store_ids.h"
#include "blob_handlers.h"
#include "contact_groups_handler.h"
#include "contacts_handler.h"
#include "files_handler.h"
#include "notes_handler.h"
#include "orbpim/raise.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace orbpim {

namespace {

// One row of the store table: the identifier, what it is kept as, its file, the item code of
// its reset rows, and whether a few deletes already make compaction worth while.
struct StoreEntry {
  DWORD id;
  DWORD storedId;
  std::u16string_view fileName;
  LONG itemKind;
  bool compactsEarly;
};

constexpr DWORD kLandmarksStoredId = 0x100000;

constexpr StoreEntry kStores[] = {
    {kStoreContacts, kStoreContacts, u"MOSAContact.db", kItemKindContact, false},
    {kStoreCalendar, kStoreCalendar, u"MOSACalendar.db", kItemKindCalendar, false},
    {kStoreNotes, kStoreNotes, u"MOSANote.db", kItemKindNote, false},
    {kStoreSms, kStoreSms, u"MOSASMS.db", kItemKindSms, true},
    {kStoreMms, kStoreMms, u"MOSAMMS.db", kItemKindMms, true},
    {kStoreBookmarks, kStoreBookmarks, u"MOSABookmark2.db", kItemKindBookmark, false},
    {kStoreEmail, kStoreEmail, u"MOSAEmail.db", kItemKindEmail, false},
    {kStoreContactGroups, kStoreContactGroups, u"MOSAContactGroup.db", kItemKindContactGroup,
     false},
    {kStoreLandmarks, kLandmarksStoredId, u"MOSALandmarks.db", kItemKindFile, false},
    {kStoreFilesAndMedia, kStoreFilesAndMedia, u"MOSAFilesSync1.db", kItemKindFile, true},
};

const StoreEntry* FindStore(DWORD storeId) {
  for (const auto& entry : kStores) {
    if (entry.id == storeId) return &entry;
  }
  return nullptr;
}

std::unique_ptr<CMOSADBHandler> MakeHandler(DWORD storeId) {
  switch (storeId) {
    case kStoreContacts:
      return std::make_unique<MOSAContactsDBHandler>();
    case kStoreCalendar:
      return std::make_unique<MOSACalendarDBHandler>();
    case kStoreNotes:
      return std::make_unique<MOSANotesDBHandler>();
    case kStoreSms:
      return std::make_unique<MOSASMSDBHandler>();
    case kStoreMms:
      return std::make_unique<MOSAMMSDBHandler>();
    case kStoreBookmarks:
      return std::make_unique<MOSABookmarkDBHandler>();
    case kStoreEmail:
      return std::make_unique<MOSAEmailDBHandler>();
    case kStoreContactGroups:
      return std::make_unique<MOSAContactGroupsDBHandler>();
    case kStoreLandmarks:
      return std::make_unique<MOSAGenericFileDBHandler>();
    case kStoreFilesAndMedia:
      return std::make_unique<MOSAFilesDBHandler>(true);
    default:
      return nullptr;
  }
}


// The folder a sync engine's item path names: the four fixed message folders by their
// prefix, any other text as a decimal uid.
LONGLONG SyncFolderUid(std::u16string_view folder) {
  static constexpr struct {
    std::u16string_view prefix;
    LONGLONG uid;
  } kFixed[] = {{u"./4097/4100/", 4100},
                {u"./4097/4098/", 4098},
                {u"./4097/4099/", 4099},
                {u"./4097/4101/", 4101}};
  for (const auto& fixed : kFixed) {
    if (folder.substr(0, fixed.prefix.size()) == fixed.prefix) return fixed.uid;
  }
  return ParseDecimalInt64(folder);
}

}  // namespace

std::u16string_view DatabaseFileNameOf(DWORD storeId) noexcept {
  const auto* entry = FindStore(storeId);
  return entry != nullptr ? entry->fileName : std::u16string_view();
}

CMOSADBCommon::CMOSADBCommon(CUserSession& session, IMediaMetadataCodec* metadata)
    : session_(session),
      metadata_(metadata),
      flushDone_(CreateEventW(nullptr, TRUE_, FALSE_, nullptr)) {}

CMOSADBCommon::~CMOSADBCommon() {
  FinalStop();
  started_.store(false);
  // Discarded, not applied.
  inbox_.clear();
  pending_.clear();
  if (handler_ && databaseOpen_.load()) handler_->Close();
  databaseOpen_.store(false);
}

CMOSADBCommon::Counters CMOSADBCommon::GetCounters() const {
  return Counters{batches_.load(), compactions_.load(), idleCloses_.load()};
}

HRESULT CMOSADBCommon::DataFolder(std::u16string* folder) {
  // The session's data folder is the interactive user's: the user whose process the access
  // handler hands to its stores, so it is the folder of the process a store serves too.
  UserDataRecord record;
  HRESULT hr = session_.GetUserDataFolder(&record);
  if (FAILED(hr)) return hr;
  *folder = std::move(record.dataFolder);
  if (!folder->empty() && folder->back() != kPathSeparator) *folder += kPathSeparator;
  return S_OK;
}

HRESULT CMOSADBCommon::InitStore(DWORD storeId, std::u16string_view deviceFolderName,
                                 bool mmsPrefixByte, bool /*reserved*/, DWORD /*processId*/) {
  return Guard([&]() -> HRESULT {
    if (handler_) return ORB_E_UNEXPECTED;
    const StoreEntry* entry = FindStore(storeId);
    if (entry == nullptr) return ORB_E_UNEXPECTED;
    // The name comes from the phone: it must name one folder inside the data folder.
    if (!IsSafePathComponent(deviceFolderName)) return ORB_E_INVALID_ARGUMENT;
    if (flushDone_ == nullptr) return ORB_E_UNEXPECTED;

    std::u16string dataFolder;
    if (FAILED(DataFolder(&dataFolder)) || dataFolder.empty()) return ORB_E_UNEXPECTED;
    std::u16string deviceFolderPath, databasePath, mutexName;
    try {
      deviceFolderPath = dataFolder;
      deviceFolderPath += deviceFolderName;
      deviceFolderPath += kPathSeparator;
      databasePath = deviceFolderPath;
      databasePath += entry->fileName;
      mutexName = deviceFolderName;
      mutexName += u'/';
      mutexName += entry->fileName;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }

    std::unique_ptr<CMOSADBHandler> handler = MakeHandler(storeId);
    Check(databaseMutex_.Create(mutexName.c_str()));
    storeKind_ = entry->id;
    storeId_ = entry->storedId;
    resetItemKind_ = entry->itemKind;
    compactsEarly_ = entry->compactsEarly;
    deviceFolderName_ = std::u16string(deviceFolderName);
    deviceFolderPath_ = std::move(deviceFolderPath);
    databasePath_ = std::move(databasePath);
    mmsPrefixByte_ = mmsPrefixByte;
    handler_ = std::move(handler);
    // A process that works for the desktop user (root, a service) makes and opens the
    // user's database as that user, so the file never belongs to the process's account.
    servesAnotherUser_ = session_.ServesAnotherUser();
    if (FAILED(Start())) {
      handler_.reset();
      storeKind_ = 0;
      databaseMutex_.Close();
      return ORB_E_UNEXPECTED;
    }
    started_.store(true);
    return S_OK;
  });
}

HRESULT CMOSADBCommon::EnsureOpen(DWORD processId) {
  return Guard([&]() -> HRESULT {
    CAutoLock lock(storeLock_);
    if (!handler_) return ORB_E_INVALID_ARGUMENT;
    if (databaseOpen_.load()) return S_OK;
    HRESULT hr = ORB_E_DATABASE_OPEN;
    if (!openAsUser_ && !servesAnotherUser_) {
      hr = handler_->Open(databasePath_.c_str());
      if (SUCCEEDED(hr)) {
        databaseOpen_.store(true);
        idleClosed_ = false;
        return S_OK;
      }
      if (hr != ORB_E_DATABASE_OPEN) return hr;
    }
    ImpersonationScope asUser(session_, processId);
    if (FAILED(asUser.Result())) return hr;
    hr = handler_->Open(databasePath_.c_str());
    if (SUCCEEDED(hr)) {
      if (!servesAnotherUser_) openAsUser_ = true;
      databaseOpen_.store(true);
      idleClosed_ = false;
    }
    return hr;
  });
}

// --- Posting ---

std::unique_ptr<CNtfData> CMOSADBCommon::MakeTask(DWORD kind) {
  auto task = std::make_unique<CNtfData>();
  task->kind = kind;
  return task;
}

HRESULT CMOSADBCommon::Queue(std::unique_ptr<CNtfData> task, ULONGLONG* flush) {
  if (!started_.load()) return ORB_E_NOT_READY;
  bool wake = false;
  {
    CAutoLock lock(inboxLock_);
    if (task->kind == kTaskFlush) {
      // Numbered here, under the lock that orders the inbox, so that a flush with a higher
      // number runs after every task posted before it.
      task->uid = static_cast<LONGLONG>(++flushesAsked_);
      if (flush != nullptr) *flush = flushesAsked_;
      ResetEvent(flushDone_.get());
    }
    inbox_.push_back(std::move(task));
    inboxCount_.store(inbox_.size());
    wake = !wakePending_;
    wakePending_ = true;
  }
  if (!wake) return S_OK;  // the wake-up already on its way takes this task too
  auto wakeUp = MakeTask(kTaskDrainInbox);
  if (FAILED(Post(wakeUp))) {
    // The task stays in the inbox: the next post (a flush, at the latest) wakes the worker.
    CAutoLock lock(inboxLock_);
    wakePending_ = false;
  }
  return S_OK;
}

void CMOSADBCommon::PostKeepAlive(DWORD kind) {
  Guard([&] { return Queue(MakeTask(kind)); });  // the read itself is done either way
}

HRESULT CMOSADBCommon::PostFolder(LONGLONG folderUid, LONGLONG parentUid, const char16_t* name,
                                  platform::Bstr mimeType) {
  return Guard([&]() -> HRESULT {
    const std::u16string_view text = platform::ViewOf(name);
    if (folderUid == 0 && text != u"\\") return S_OK;  // only the root has uid 0
    auto task = MakeTask(kTaskWriteFolder);
    task->uid = folderUid;
    task->folderUid = parentUid;
    if (name != nullptr) task->name = platform::Bstr(text);
    task->mimeType = std::move(mimeType);
    return Queue(std::move(task));
  });
}

HRESULT CMOSADBCommon::PostFolderText(const char16_t* folderUid, const char16_t* parentUid,
                                      const char16_t* name) {
  if (folderUid == nullptr || parentUid == nullptr) return ORB_E_POINTER;
  return PostFolder(ParseDecimalInt64(platform::ViewOf(folderUid)), ParseDecimalInt64(platform::ViewOf(parentUid)),
                    name, platform::Bstr());
}

HRESULT CMOSADBCommon::PostDeleteFolder(LONGLONG folderUid) {
  if (folderUid == 0) return S_OK;  // the root is never deleted
  return Guard([&] {
    auto task = MakeTask(kTaskDeleteFolder);
    task->uid = folderUid;
    return Queue(std::move(task));
  });
}

HRESULT CMOSADBCommon::PostDeleteFolderText(const char16_t* folderUid) {
  if (folderUid == nullptr) return ORB_E_POINTER;
  return PostDeleteFolder(ParseDecimalInt64(platform::ViewOf(folderUid)));
}

HRESULT CMOSADBCommon::PostDeleteItem(LONGLONG uid, bool urgent) {
  return Guard([&] {
    auto task = MakeTask(urgent ? kTaskDeleteItemUrgent : kTaskDeleteItem);
    task->uid = uid;
    return Queue(std::move(task));
  });
}

HRESULT CMOSADBCommon::PostDeleteItemText(const char16_t* uid) {
  if (uid == nullptr) return ORB_E_POINTER;
  return PostDeleteItem(ParseDecimalInt64(platform::ViewOf(uid)), false);
}

HRESULT CMOSADBCommon::PostItem(LONGLONG uid, LONGLONG folderUid, std::span<const BYTE> data,
                                DWORD mmsStatus, bool urgent) {
  return Guard([&]() -> HRESULT {
    if (data.size() > 0xFFFFFFFFu) return ORB_E_INVALID_ARGUMENT;
    HeapBlock copy;
    if (!data.empty()) {
      copy = platform::HeapBlockCopy(data.size(), data.data());
      if (!copy) return ORB_E_UNEXPECTED;
    }
    return PostItem(uid, folderUid, &copy, static_cast<DWORD>(data.size()), mmsStatus, urgent);
  });
}

HRESULT CMOSADBCommon::PostItem(LONGLONG uid, LONGLONG folderUid, HeapBlock* data, DWORD length,
                                DWORD mmsStatus, bool urgent) {
  return Guard([&]() -> HRESULT {
    CheckPointer(data);
    if (!started_.load()) return ORB_E_NOT_READY;  // before the block is taken
    if (length != 0) {
      // (SIZE_T)-1: not a block of the process heap.
      const SIZE_T size = *data ? HeapSize(GetProcessHeap(), 0, data->get()) : 0;
      if (size == static_cast<SIZE_T>(-1) || size < length) return ORB_E_INVALID_ARGUMENT;
    }
    auto task = MakeTask(urgent ? kTaskStoreItemUrgent : kTaskStoreItem);
    task->uid = uid;
    task->folderUid = folderUid;
    task->dataLength = length;
    task->extra = mmsStatus;
    task->data = std::move(*data);
    return Queue(std::move(task));
  });
}

HRESULT CMOSADBCommon::PostSyncItem(const char16_t* folder, const char16_t* uid,
                                    std::span<const BYTE> data, DWORD mmsStatus) {
  if (uid == nullptr) return ORB_E_POINTER;
  return PostItem(ParseDecimalInt64(platform::ViewOf(uid)), SyncFolderUid(platform::ViewOf(folder)), data,
                  mmsStatus, false);
}

HRESULT CMOSADBCommon::PostFileRecord(LONGLONG uid, LONGLONG folderUid,
                                      std::unique_ptr<MediaRecord> record) {
  if (!record) return ORB_E_POINTER;
  return Guard([&] {
    auto task = MakeTask(kTaskStoreFile);
    task->uid = uid;
    task->folderUid = folderUid;
    task->dataLength = sizeof(MediaRecord);
    task->media = std::move(record);
    return Queue(std::move(task));
  });
}

HRESULT CMOSADBCommon::PostReset(bool keepAlive) {
  return Guard([&] {
    Check(Queue(MakeTask(kTaskReset)));
    if (keepAlive) Check(Queue(MakeTask(kTaskKeepAlive)));
  });
}

HRESULT CMOSADBCommon::PostFlush() {
  return Guard([&] { return Queue(MakeTask(kTaskFlush)); });
}

void CMOSADBCommon::FlushRan(ULONGLONG number) {
  CAutoLock lock(inboxLock_);
  if (number > flushesDone_) flushesDone_ = number;
  // Set under the lock that numbers the flushes: a flush asked for meanwhile keeps it reset.
  if (flushesDone_ >= flushesAsked_) SetEvent(flushDone_.get());
}

bool CMOSADBCommon::FlushHasRun(ULONGLONG number) {
  CAutoLock lock(inboxLock_);
  return flushesDone_ >= number;
}

HRESULT CMOSADBCommon::WaitForFlushNumber(ULONGLONG number, DWORD timeout) {
  // The event is set only while every flush asked for has run, so it wakes this wait once
  // `number` has run, also when a later flush is still to come.
  const ULONGLONG deadline = GetTickCount64() + timeout;
  for (;;) {
    if (FlushHasRun(number)) return S_OK;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return ORB_E_TIMEOUT;
    WaitForSingleObject(flushDone_.get(), static_cast<DWORD>(deadline - now));
  }
}

HRESULT CMOSADBCommon::PostFlushBounded() {
  ULONGLONG mine = 0;
  HRESULT hr = Guard([&] { return Queue(MakeTask(kTaskFlush), &mine); });
  if (FAILED(hr)) return hr;
  // The flush before this one: once it has run, at most this flush's copies are held. A
  // worker that cannot keep up within the bound lets the burst go on rather than fail it.
  if (mine > 1) WaitForFlushNumber(mine - 1, kFlushAndWaitMs);
  return S_OK;
}

HRESULT CMOSADBCommon::FlushAndWait() {
  ULONGLONG number = 0;
  HRESULT hr = Guard([&] { return Queue(MakeTask(kTaskFlush), &number); });
  if (FAILED(hr)) return hr;
  return WaitForFlushNumber(number, kFlushAndWaitMs);
}

HRESULT CMOSADBCommon::WaitForFlush() {
  if (!flushDone_) return ORB_E_NOT_READY;
  static constexpr DWORD kWhileOpen = 600000;
  static constexpr DWORD kWhileClosed = 30000;
  ULONGLONG number = 0;
  {
    CAutoLock lock(inboxLock_);
    number = flushesAsked_;
  }
  const bool open = databaseOpen_.load();
  if (SUCCEEDED(WaitForFlushNumber(number, open ? kWhileOpen : kWhileClosed))) return S_OK;
  // Opening may have taken the first wait; the batch itself follows soon.
  if (!open && databaseOpen_.load() && SUCCEEDED(WaitForFlushNumber(number, kWhileClosed)))
    return S_OK;
  return ORB_E_TIMEOUT;
}

}  // namespace orbpim
