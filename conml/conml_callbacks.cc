// The ConML store's command callbacks: what the sync session asks of the store and what it
// hands over from the phone. Work on the known-item map, the queues, the folder list and the
// state record happens under the state lock; cache reads happen before it is taken, and the
// results reported into data items and the notifications go out after it is released.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "cache/media_record_block.h"
#include "conml/conml_store.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "platform/coding.h"
#include "platform/text.h"
#include "store/data_store_handler.h"
#include "store/notify_client.h"

namespace orbpim {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kCalendarRootParent = 100000;
constexpr DWORD kOutboxFolder = 0x1003;
constexpr char16_t kLegacyMmsStore[] = u"MmsSyncLocalDb";
constexpr char16_t kUnknownFolderName[] = u"Unknown";

// Folder commands have a bit set in the upper 16 bits of their code; item commands have none
// there.
bool IsFolderCommand(DWORD command) { return (command & 0xFFFF0000u) != 0; }

// The status value the cache keeps for MMS content: unread when the first byte is 0.
DWORD StatusValueOf(const BYTE* data, std::size_t length) {
  // Empty content counts as read.
  return length != 0 && data[0] == 0 ? kStatusUnread : kStatusRead;
}

std::u16string FolderName(std::span<const BYTE> document) {
  std::u16string name;
  if (FAILED(CConMLFolderHelp::ParseFolderDocument(document, &name))) name = kUnknownFolderName;
  return name;
}

}  // namespace

// ---- Helpers --------------------------------------------------------------------------

DWORD COrbPIMDataStoreConnML::NormaliseParent(DWORD parent, bool item) const {
  // The default folder and the root are one place to this store, kept as 0. WriteBatches and
  // GetMoveList turn 0 back into defaultParent_ when they talk to the phone. The calendar's extra
  // root number is folded into 0 for items only.
  if (parent == defaultParent_) return 0;
  if (item && storeType_ == kStoreCalendar && deviceLevel_ >= 23 && parent == kCalendarRootParent) {
    return 0;
  }
  return parent;
}

// Returns an empty vector when the item cannot be read. For MMS 1.2 stores the status byte is put
// back in front, so that the result has the shape StatusRule and StatusValueOf expect.
std::vector<BYTE> COrbPIMDataStoreConnML::ReadCached(ULONGLONG uid) {
  DWORD folder = 0, length = 0, status = 0;
  HeapBlock data;
  if (FAILED(ReadItem(static_cast<LONGLONG>(uid), &folder, &length, &data, &status)) || !data) {
    return {};
  }
  std::vector<BYTE> out;
  if (storeInfo_.mms12) out.push_back(status == kStatusUnread ? 0 : 1);
  out.insert(out.end(), data.get(), data.get() + length);
  return out;
}

// Call it without the state lock, as it may read the cache. With content {0} and a cached {1, 'a',
// 'b'}, content becomes {0, 'a', 'b'} and the result is kStatusUnread. If the cache holds nothing
// for the item, the single byte stays alone.
DWORD COrbPIMDataStoreConnML::StatusRule(ULONGLONG uid, std::vector<BYTE>* content) {
  if (!storeInfo_.mms12) return 0;
  const DWORD status = StatusValueOf(content->data(), content->size());
  if (content->size() == 1) {
    // Only the read flag changed: keep what the cache holds after the new status.
    std::vector<BYTE> cached = ReadCached(uid);
    content->assign(1, static_cast<BYTE>(status));
    if (cached.size() > 1) content->insert(content->end(), cached.begin() + 1, cached.end());
  }
  return status;
}

void COrbPIMDataStoreConnML::StoreInCache(ULONGLONG uid, DWORD parent, std::vector<BYTE> content) {
  // The media store keeps media records, which its file synchronisation writes.
  if (storeType_ == kStoreFilesAndMedia) return;
  const DWORD status = storeInfo_.mms12 ? StatusValueOf(content.data(), content.size()) : 0;
  Check(PostItem(static_cast<LONGLONG>(uid), parent, content, status, false));
}

bool COrbPIMDataStoreConnML::NotificationsWanted() const { return owner_ != nullptr && !cancelled_; }

void COrbPIMDataStoreConnML::Notify(const Notice& notice) {
  if (!NotificationsWanted()) return;
  const std::u16string luid = Decimal(notice.uid);
  owner_->NotifyList().NotifyChange(notice.kind, notice.flags, luid, u"", notice.text,
                                    static_cast<LONGLONG>(notice.uid));
}

// Runs after the state lock is released. Command results go out before the notices, and both lists
// are emptied so that a second call repeats nothing.
void COrbPIMDataStoreConnML::Flush(Deferred& deferred) {
  for (auto& command : deferred.finished) ReportResult(*command);
  deferred.finished.clear();
  for (const auto& notice : deferred.notices) Notify(notice);
  deferred.notices.clear();
}

// Keeps the first failure of the session, which later ones do not replace. EndSync reads it to
// decide whether unseen items may be deleted and whether the next session needs a full listing. A
// cancellation is not counted as a failure.
void COrbPIMDataStoreConnML::RecordFailure(HRESULT hr) {
  if (SUCCEEDED(hr) || hr == ORB_E_CANCELLED) return;
  CAutoLock state(stateLock_);
  if (SUCCEEDED(sessionResult_)) sessionResult_ = hr;
}

// Reports a step and learns from the answer whether a client wants to stop. On a cancel the owner
// is signalled first; then either the waiting commands are cleared or cancelled_ is set, which
// makes later steps return at once and silences Notify.
HRESULT COrbPIMDataStoreConnML::ProgressStep(DWORD step, bool dropQueuesOnCancel) {
  if (cancelled_) return ORB_E_CANCELLED;
  if (owner_ == nullptr) return S_OK;
  if (owner_->NotifyList().NotifyProgress(step, 0) != ORB_E_CANCELLED) return S_OK;
  SignalCancel(owner_);
  CAutoLock state(stateLock_);
  if (dropQueuesOnCancel) {
    ClearQueuesLocked();
  } else {
    cancelled_ = true;
  }
  return ORB_E_CANCELLED;
}

// The common ending of the phone callbacks, called with the state lock released. The collected
// results and notices are flushed even when hr is a failure, since they describe work already
// done; the progress step is reported on success alone.
HRESULT COrbPIMDataStoreConnML::Finish(Deferred& deferred, HRESULT hr, DWORD step,
                                       bool dropQueuesOnCancel) {
  Flush(deferred);
  if (FAILED(hr)) {
    RecordFailure(hr);
    return hr;
  }
  return ProgressStep(step, dropQueuesOnCancel);
}

// The queues are not keyed by item id, hence the search. The caller holds the state lock and
// becomes the owner of the command; null means that no command in this queue has the id.
std::unique_ptr<PendingCommand> COrbPIMDataStoreConnML::TakeById(CommandQueue& queue,
                                                                 ULONGLONG itemId) {
  auto it = std::find_if(queue.begin(), queue.end(),
                         [&](const auto& entry) { return entry.second->itemId == itemId; });
  if (it == queue.end()) return nullptr;
  std::unique_ptr<PendingCommand> command = std::move(it->second);
  queue.erase(it);
  return command;
}

// word1 is the folder's id and word2 its parent. The result tells three cases apart: S_OK for a
// new folder, ORB_E_FOLDER_EXISTS for one already known with the same name and parent, and
// kCommandReplace, a command code rather than an error, for one that was renamed or moved.
HRESULT COrbPIMDataStoreConnML::RegisterFolderLocked(const SyncFolderInfo& folder) {
  SyncFolderInfo* known = FindFolder(folder.word1);
  if (known == nullptr) {
    storeInfo_.folders.push_back(folder);
    return S_OK;
  }
  if (known->name == folder.name && known->word2 == folder.word2) return ORB_E_FOLDER_EXISTS;
  known->name = folder.name;
  known->word2 = folder.word2;
  return kCommandReplace;
}

void COrbPIMDataStoreConnML::RemoveFolderLocked(DWORD id) {
  Check(RemoveFolderTree(&storeInfo_.folders, id, &known_));
}

// ---- Slots 0 to 4: opening and closing ------------------------------------------------

HRESULT COrbPIMDataStoreConnML::GetStoreInfo(DWORD* storeType, platform::Bstr* deviceStoreName,
                                             DWORD* dataProviderId, DWORD* contextValue) {
  return Guard([&]() -> HRESULT {
    CheckPointer(storeType);
    CheckPointer(deviceStoreName);
    CheckPointer(dataProviderId);
    CheckPointer(contextValue);
    CAutoLock state(stateLock_);
    *storeType = storeType_;
    *deviceStoreName = platform::Bstr(deviceStoreName_);
    *dataProviderId = dataProviderId_;
    // A new run starts here, so what the previous one gathered is dropped, including its failure.
    // This happens even when there is no state record and the call fails below.
    unseenItems_.clear();
    unseenFolders_.clear();
    newMediaIds_.clear();
    reported_.clear();
    created_.clear();
    sessionResult_ = S_OK;
    if (!state_) {
      *contextValue = 0;
      return ORB_E_UNEXPECTED;
    }
    *contextValue = state_->sessionCounter;
    return S_OK;
  });
}

HRESULT COrbPIMDataStoreConnML::EndSync(HRESULT sessionResult) {
  const HRESULT hr = Guard([&] {
    CAutoLock state(stateLock_);
    // Deleting what was not seen is right only after a complete listing. If either result is a
    // failure, the listing may have stopped halfway, and items still on the phone would be taken
    // for deleted ones.
    if (state_ && state_->status == kSessionNeedsSlowSync && SUCCEEDED(sessionResult_) &&
        SUCCEEDED(sessionResult)) {
      // What the phone did not report during the full listing is gone from it.
      for (ULONGLONG id : unseenItems_) {
        known_.erase(id);
        Check(PostDeleteItem(static_cast<LONGLONG>(id), false));
      }
      for (DWORD id : unseenFolders_) {
        // The folder may have left the list since BeginSync recorded it, for example through
        // ItemDeletedOnPhone, which does not touch unseenFolders_.
        if (FindFolder(id) == nullptr) continue;
        RemoveFolderLocked(id);
        Check(PostDeleteFolder(id));
      }
    }
    unseenItems_.clear();
    unseenFolders_.clear();
    reported_.clear();
    fullListing_ = false;
    // An earlier failure recorded by a callback wins over the session's own result.
    if (FAILED(sessionResult) && SUCCEEDED(sessionResult_)) sessionResult_ = sessionResult;
    if (state_) {
      state_->recordCount = static_cast<DWORD>(known_.size());
      // The status decides the next session: anything but kSessionEndedWell makes BeginSync ask
      // for a full listing.
      state_->status = FAILED(sessionResult_) ? kSessionNeedsSlowSync : kSessionEndedWell;
    }
  });
  // Outside the guarded block, so the flush and the final progress report happen even when the
  // clean-up above failed.
  PostFlush();
  if (owner_ != nullptr) owner_->NotifyList().NotifyProgress(kSyncStateFinished, 0);
  return hr;
}

// Comes after EndSync, whose status it can only make worse, not better. The anchor is stored
// whether or not the close succeeded; BeginSync compares it with the one the phone presents next
// time.
HRESULT COrbPIMDataStoreConnML::StoreClosed(HRESULT result, platform::Bstr anchor) {
  return Guard([&] {
    CAutoLock state(stateLock_);
    if (!state_) Raise(ORB_E_UNEXPECTED);
    if (FAILED(result) && state_->status == kSessionEndedWell) state_->status = kSessionNeedsSlowSync;
    SetAnchorText(state_->anchorA, anchor.str());
    SaveStateLocked();
  });
}

HRESULT COrbPIMDataStoreConnML::BeginSync(bool anchorPresent, platform::Bstr anchor,
                                          bool* formatFlag, bool* fullListing) {
  return Guard([&] {
    CheckPointer(formatFlag);
    CheckPointer(fullListing);
    bool resetCache = false;
    {
      CAutoLock state(stateLock_);
      if (!state_) Raise(ORB_E_UNEXPECTED);
      // A list of changes alone is enough only if the phone presents an anchor, the last session
      // ended well and the anchor equals the stored one. Any doubt leads to a full listing.
      const bool full = !anchorPresent || state_->status != kSessionEndedWell ||
                        AnchorText(state_->anchorA) != anchor.str();
      reported_.clear();
      postedSinceFlush_ = 0;
      flushEvery_ = kFirstFlushItems;
      fullListing_ = full;
      if (full) {
        // Set before the first item arrives, so that an interrupted listing still counts as
        // unfinished. It is also what lets EndSync delete the unseen items.
        state_->status = kSessionNeedsSlowSync;
        unseenItems_.clear();
        // Every known item starts as unseen, and ItemFromPhone strikes it out when the phone lists
        // it. Media items first learned in this run are left out, or EndSync would delete them
        // again.
        for (const auto& [id, item] : known_) {
          if (storeType_ == kStoreFilesAndMedia && newMediaIds_.count(id) != 0) continue;
          unseenItems_.insert(id);
        }
        unseenFolders_.clear();
        for (const auto& folder : storeInfo_.folders) {
          // Folders with a luid and the root, id 0, do not take part in the unseen check.
          if (folder.luid.empty() && folder.word1 != 0) unseenFolders_.insert(folder.word1);
        }
      }
      // The flag works both ways. Coming in false, it is filled with whether the store format
      // document is wanted; coming in true together with a full listing, it asks for the cache to
      // be reset.
      if (!*formatFlag) {
        *formatFlag = storeFormatWanted_;
      } else if (full) {
        resetCache = true;
      }
      *fullListing = full;
    }
    // Posted after the state lock is released.
    if (resetCache) Check(PostReset(false));
  });
}

HRESULT COrbPIMDataStoreConnML::SetOpenedStore(DWORD dataProviderId, BSTR storeName) {
  return Guard([&] {
    CAutoLock state(stateLock_);
    // A null BSTR is read as an empty name.
    const std::u16string_view name =
        storeName ? std::u16string_view(storeName, SysStringLen(storeName)) : u"";
    dataProviderId_ = dataProviderId;
    // For the MMS store the name only selects the message layout that SentContent produces;
    // deviceStoreName_ is left alone.
    if (storeType_ == kStoreMms) {
      legacyMms_ = name == kLegacyMmsStore;
    } else {
      deviceStoreName_ = name;
    }
  });
}

// ---- Slot 5: what the phone lists -----------------------------------------------------

HRESULT COrbPIMDataStoreConnML::ItemFromPhone(ULONGLONG itemId, DWORD parentId,
                                              const char* mimeType, DWORD contentLength,
                                              platform::HeapBlock* content) {
  // Takes one listed item or folder. An item goes through three stages: its status and data are
  // prepared without the state lock, then it is recorded in known_ and posted to the cache under
  // the lock, and finally notices and results go out through Finish.
  Deferred deferred;
  bool flushDue = false;
  HRESULT hr = Guard([&] {
    // A length without a block is refused here, because the code below reads the block without
    // asking again.
    if (contentLength != 0 && (content == nullptr || !*content)) Raise(ORB_E_UNEXPECTED);
    const bool folder = mimeType != nullptr && std::strcmp(mimeType, kFolderDocumentMimeType) == 0;
    const DWORD parent = NormaliseParent(parentId, !folder);

    if (!folder) {
      // The file system handler reports each media file as a record of its own.
      std::unique_ptr<MediaRecord> media;
      if (storeType_ == kStoreFilesAndMedia && IsMediaRecordContent(mimeType)) {
        media = UnpackMediaRecord(content, contentLength);
        if (!media) Raise(ORB_E_UNEXPECTED);
        // The record now carries everything needed. With a length of 0, the content is not taken
        // as item data further down.
        contentLength = 0;
      }
      // The status rule reads the cache: before the state lock. The session's block is
      // taken only when it is stored as it came, and handed back when that fails.
      HeapBlock data;
      DWORD length = contentLength;
      DWORD status = 0;
      bool taken = false;
      // A single byte means that only the read flag changed, so the rest of the message is fetched
      // from the cache. The merged copy is new memory and the session's block stays where it was.
      if (storeInfo_.mms12 && length == 1) {
        std::vector<BYTE> merged(content->get(), content->get() + 1);
        status = StatusRule(itemId, &merged);
        data = platform::HeapBlockCopy(merged.size(), merged.data());
        if (!data) Raise(ORB_E_OUT_OF_MEMORY);
        length = static_cast<DWORD>(merged.size());
      } else {
        if (storeInfo_.mms12) status = StatusValueOf(length ? content->get() : nullptr, length);
        if (length != 0) {
          data = std::move(*content);
          taken = true;
        }
      }
      // Declared before the lock, so it runs after the lock is released, on every way out
      // including a raised error. It returns the block only if data still holds it, that is, if
      // the post did not take it over.
      struct GiveBack {
        platform::HeapBlock* to;
        HeapBlock* from;
        bool taken;
        ~GiveBack() {
          if (taken && *from) *to = std::move(*from);
        }
      } giveBack{content, &data, taken};
      CAutoLock state(stateLock_);
      if (!reported_.insert(itemId).second) Raise(ORB_E_UNEXPECTED);  // listed twice
      DWORD kind = kNotifyAdded;
      auto known = known_.find(itemId);
      if (known == known_.end()) {
        known_.emplace(itemId, KnownItem{itemId, parent});
        if (storeType_ == kStoreFilesAndMedia) newMediaIds_.insert(itemId);
      } else {
        kind = kNotifyReplaced;
        known->second.parentId = parent;
        // Struck out here, the item survives the deletion of unseen items in EndSync.
        if (fullListing_) unseenItems_.erase(itemId);
      }
      if (storeType_ != kStoreFilesAndMedia) {
        const HRESULT posted =
            PostItem(static_cast<LONGLONG>(itemId), parent, &data, data ? length : 0, status, false);
        if (FAILED(posted)) {
          // Nothing of the report stays applied.
          if (kind == kNotifyAdded) known_.erase(itemId);
          reported_.erase(itemId);
          Raise(posted);
        }
        // The first flush comes early, and the interval then doubles up to kItemsPerFlush, so long
        // listings are flushed less and less often. Here the flush is only noted; it is made after
        // the lock is released.
        flushDue = ++postedSinceFlush_ >= flushEvery_;
        if (flushDue) {
          postedSinceFlush_ = 0;
          flushEvery_ = std::min(flushEvery_ * 2, kItemsPerFlush);
        }
      } else if (media && media->state == kMediaRecordChanged) {
        // Read before the call, because the order in which arguments are evaluated is not fixed
        // and media is moved from in the same call.
        const LONGLONG category = media->folderUid;
        const HRESULT posted =
            PostFileRecord(static_cast<LONGLONG>(itemId), category, std::move(media));
        if (FAILED(posted)) {
          if (kind == kNotifyAdded) known_.erase(itemId);
          reported_.erase(itemId);
          Raise(posted);
        }
      }
      // During a full listing, known items are reported merely because the phone lists everything,
      // so clients are not told about them. New items are announced in either case.
      if (!(kind == kNotifyReplaced && fullListing_)) {
        deferred.notices.push_back(
            {kind, kNotifyFlagsItem, itemId,
             storeInfo_.folderStore ? FolderPathOf(parent) : std::u16string()});
      }
      return;
    }

    if (!storeInfo_.folderStore) return;
    // Reports of these low-numbered bookmark folders are ignored. Id 7, for example, is ignored
    // from device level 25 on but registered at level 24.
    if (storeType_ == kStoreBookmarks &&
        ((deviceLevel_ >= 25 && itemId >= 1 && itemId <= 8) ||
         (deviceLevel_ >= 23 && itemId >= 1 && itemId <= 6))) {
      return;
    }
    const std::u16string name = FolderName(
        std::span<const BYTE>(content && *content ? content->get() : nullptr,
                              content && *content ? contentLength : 0));
    // Id 0 is the root, which the phone cannot report as a folder of its own.
    if (itemId == 0 || itemId > 0xFFFFFFFFull) Raise(ORB_E_UNEXPECTED);
    CAutoLock state(stateLock_);
    const auto id = static_cast<DWORD>(itemId);
    if (!reported_.insert(itemId).second) Raise(ORB_E_UNEXPECTED);  // listed twice
    if (fullListing_) unseenFolders_.erase(id);
    const SyncFolderInfo info = MakeFolder(id, parent, name, true);
    const HRESULT registered = RegisterFolderLocked(info);
    // A calendar folder is written again even if nothing about it changed; in other stores an
    // unchanged folder causes neither a write nor a notice.
    const bool write = registered == S_OK || registered == kCommandReplace ||
                       (registered == ORB_E_FOLDER_EXISTS && storeType_ == kStoreCalendar);
    if (write) {
      Check(PostFolder(id, parent, name.c_str(), platform::Bstr()));
      deferred.notices.push_back({registered == S_OK ? kNotifyFolderAdded : kNotifyFolderReplaced,
                                  kNotifyFlagsFolder, id, name});
    }
    // A client's folder add of the same path is done with it.
    const std::u16string path = FolderPathOf(id);
    for (auto it = creates_.begin(); it != creates_.end(); ++it) {
      PendingCommand& command = *it->second;
      if (command.command != kCommandFolderAdd || command.folderPath != path) continue;
      command.itemId = id;
      // The commands waiting for this folder can go on now that its id is known. The loop must end
      // after the erase, because the iterator is no longer valid.
      QueueChildrenLocked(command, id, &deferred);
      command.result = registered;
      deferred.finished.push_back(std::move(it->second));
      creates_.erase(it);
      break;
    }
  });
  // A listing is one long burst: without a flush now and then, the cache would hold every
  // item of it until the burst ends.
  if (flushDue) PostFlushBounded();
  return Finish(deferred, hr, kSyncStateSlowPhase, false);
}

// ---- Slots 6 to 9: creates and replaces ------------------------------------------------

std::vector<BYTE> COrbPIMDataStoreConnML::SentContent(const PendingCommand& command) const {
  const auto& d = command.data;
  // The older MMS store takes messages without the time stamp after the status byte.
  if (storeType_ == kStoreMms && legacyMms_ && d.size() > 17 && (d[1] == '1' || d[1] == '2') &&
      (d[5] == '0' || d[5] == '1') && d[9] == 'T' && d[16] == 'Z') {
    std::vector<BYTE> out;
    out.reserve(d.size() - 16);
    out.push_back(d[0]);
    out.insert(out.end(), d.begin() + 17, d.end());
    return out;
  }
  return d;
}

void COrbPIMDataStoreConnML::WriteBatches(CommandQueue& queue, DWORD kind,
                                          std::vector<ConnMLBatch>* batches,
                                          std::size_t batchSize) {
  // Each batch is a count followed by its commands, all numbers little-endian. The commands stay
  // in the queue, because the result callbacks look them up there. The caller holds the state lock
  // and passes a batchSize above 0, without which the loop would not advance.
  const std::size_t total = queue.size();
  auto it = queue.begin();
  std::size_t start = 0;
  std::vector<BYTE> bytes;
  while (start < total) {
    std::size_t end = std::min(start + batchSize, total);
    // A remainder of up to five commands joins the current batch instead of forming a tiny one.
    // With 205 commands and a size of 102, the batches hold 102 and 103.
    if (total - end <= 5) end = total;
    bytes.clear();
    bytes.reserve((end - start) * kBatchBytesPerCommand);
    platform::coding::Writer out(&bytes);
    out.LE32(static_cast<std::uint32_t>(end - start));
    for (std::size_t n = start; n < end; ++n, ++it) {
      const PendingCommand& command = *it->second;
      const DWORD parent = command.parentId == 0 ? defaultParent_ : command.parentId;
      const std::vector<BYTE> content = SentContent(command);
      if (kind == kConnMLBatchCreate) {
        // The queue key travels with the create, since the item has no phone id yet; CreateResult
        // finds the command again by this key.
        out.LE32(it->first).LE32(parent);
        out.LE16(static_cast<std::uint16_t>(command.mimeType.size()))
            .Bytes(std::span(reinterpret_cast<const BYTE*>(command.mimeType.data()),
                             command.mimeType.size()));
        out.LE16(static_cast<std::uint16_t>(command.mimeVersion.size()))
            .Bytes(std::span(reinterpret_cast<const BYTE*>(command.mimeVersion.data()),
                             command.mimeVersion.size()));
      } else {
        DWORD id = static_cast<DWORD>(command.itemId);
        // Media files are addressed by their stored version when there is one, and by the item id
        // otherwise.
        if (storeType_ == kStoreFilesAndMedia) {
          DWORD version = 0;
          if (SUCCEEDED(GetFileVersion(static_cast<LONGLONG>(command.itemId), &version)) &&
              version != 0) {
            id = version;
          }
        }
        out.LE32(id).LE32(parent).U8(0);
      }
      out.LE32(static_cast<std::uint32_t>(content.size())).Bytes(content);
    }
    ConnMLBatch batch;
    batch.kind = kind;
    batch.size = static_cast<DWORD>(bytes.size());
    // The 1 makes the stream own its memory, which is freed when the last reference is released.
    if (FAILED(CreateStreamOnHGlobal(nullptr, 1, batch.stream.put())) || !batch.stream) {
      Raise(ORB_E_OUT_OF_MEMORY);
    }
    ULONG written = 0;
    if (FAILED(batch.stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written)) ||
        written != bytes.size()) {
      Raise(ORB_E_OUT_OF_MEMORY);
    }
    batches->push_back(std::move(batch));
    start = end;
  }
}

HRESULT COrbPIMDataStoreConnML::GetCreateBatches(std::vector<ConnMLBatch>* batches,
                                                 DWORD* totalCount) {
  return Guard([&] {
    CheckPointer(batches);
    CheckPointer(totalCount);
    CAutoLock state(stateLock_);
    const std::size_t total = creates_.size();
    *totalCount = static_cast<DWORD>(total);
    if (total == 0) return;
    // Up to 100 creates go in one batch, up to 500 in halves and more in thirds, with at most 1000
    // as the size: 600 gives three batches of 200, and 6000 gives six of 1000.
    const std::size_t size =
        total <= 100 ? total : total <= 500 ? total / 2 : std::min<std::size_t>(total / 3, 1000);
    WriteBatches(creates_, kConnMLBatchCreate, batches, size);
  });
}

HRESULT COrbPIMDataStoreConnML::GetReplaceBatches(std::vector<ConnMLBatch>* batches) {
  return Guard([&] {
    CheckPointer(batches);
    CAutoLock state(stateLock_);
    const std::size_t total = replaces_.size();
    if (total == 0) return;
    // The same steps as for creates but without the upper limit, so 6000 replaces go in three
    // batches of 2000.
    const std::size_t size = total <= 100 ? total : total <= 500 ? total / 2 : total / 3;
    WriteBatches(replaces_, kConnMLBatchReplace, batches, size);
  });
}

HRESULT COrbPIMDataStoreConnML::CreateResult(DWORD createKey, DWORD newIdLow, DWORD newIdHigh,
                                             HRESULT result) {
  Deferred deferred;
  HRESULT hr = Guard([&] {
    std::unique_ptr<PendingCommand> command;
    {
      CAutoLock state(stateLock_);
      auto it = creates_.find(createKey);
      // An unknown key is not an error; the call then only reports its progress step.
      if (it == creates_.end()) return;
      command = std::move(it->second);
      creates_.erase(it);
    }
    // The phone sends the id in two halves: high 1 and low 5 give 0x100000005.
    command->itemId = (static_cast<ULONGLONG>(newIdHigh) << 32) | newIdLow;
    command->result = result;
    if (result == S_OK) {
      // A success without an id, or with an id another create of this run was given, names
      // no item the cache can hold: the command fails and nothing of it is applied.
      CAutoLock state(stateLock_);
      if (command->itemId == 0 || !created_.insert(command->itemId).second) {
        command->result = ORB_E_UNEXPECTED;
        deferred.finished.push_back(std::move(command));
        Raise(ORB_E_UNEXPECTED);
      }
    }
    if (result == S_OK && command->command == kCommandAdd) {
      std::vector<BYTE> content = command->data;
      // Fills up a status-only message from the cache, which is why it runs before the lock is
      // taken. The command's own data stays unchanged, as content is a copy.
      StatusRule(command->itemId, &content);
      CAutoLock state(stateLock_);
      DWORD kind = kNotifyAdded;
      auto known = known_.find(command->itemId);
      if (known != known_.end()) {
        known->second.parentId = command->parentId;
        kind = kNotifyReplaced;
      } else {
        known_.emplace(command->itemId, KnownItem{command->itemId, command->parentId});
      }
      // Every confirmed add is cached (the known items count it); only the last few of a
      // large run are told to the clients.
      StoreInCache(command->itemId, command->parentId, std::move(content));
      // This command has already left the queue, so of 100 creates the last three, with 2, 1 and 0
      // still waiting, are announced.
      if (creates_.size() <= 2) {
        deferred.notices.push_back(
            {kind, kNotifyFlagsItem, command->itemId,
             storeInfo_.folderStore ? FolderPathOf(command->parentId) : std::u16string()});
      }
    } else if (result == S_OK && command->command == kCommandFolderAdd) {
      const auto id = static_cast<DWORD>(command->itemId);
      std::u16string name = FolderName(command->data);
      CAutoLock state(stateLock_);
      Check(PostFolder(id, command->parentId, name.c_str(), platform::Bstr()));
      deferred.notices.push_back({kNotifyFolderAdded, kNotifyFlagsFolder, id, name});
      RegisterFolderLocked(MakeFolder(id, command->parentId, std::move(name), true));
      // Items and folders created inside the new folder could not be sent without its id; they are
      // handed on now.
      QueueChildrenLocked(*command, id, &deferred);
    }
    deferred.finished.push_back(std::move(command));
  });
  return Finish(deferred, hr, kSyncStateStepDone, true);
}

HRESULT COrbPIMDataStoreConnML::ReplaceResult(ULONGLONG itemId, HRESULT result) {
  Deferred deferred;
  HRESULT hr = Guard([&] {
    std::unique_ptr<PendingCommand> command;
    {
      CAutoLock state(stateLock_);
      // Replaces are matched by item id, not by queue key. A result for an item that has no
      // waiting replace is passed over.
      command = TakeById(replaces_, itemId);
      if (!command) return;
    }
    command->result = result;
    if (result == S_OK && command->command == kCommandReplace) {
      std::vector<BYTE> content = command->data;
      StatusRule(itemId, &content);
      CAutoLock state(stateLock_);
      auto known = known_.find(itemId);
      if (known != known_.end()) {
        known->second.parentId = command->parentId;
      } else {
        // A successful replace proves that the item is on the phone, so it becomes known if it was
        // not.
        known_.emplace(itemId, KnownItem{itemId, command->parentId});
      }
      StoreInCache(itemId, command->parentId, std::move(content));
      // As with creates, only the end of a large run is announced.
      if (replaces_.size() <= 2) {
        deferred.notices.push_back(
            {kNotifyReplaced, kNotifyFlagsItem, itemId,
             storeInfo_.folderStore ? FolderPathOf(command->parentId) : std::u16string()});
      }
    } else if (result == S_OK && command->command == kCommandFolderReplace) {
      const auto id = static_cast<DWORD>(itemId);
      const std::u16string name = FolderName(command->data);
      CAutoLock state(stateLock_);
      SyncFolderInfo* folder = FindFolder(id);
      // A folder replace changes the name only. The parent comes from the folder list, and from
      // the command only when the folder is not listed.
      const DWORD parent = folder != nullptr ? folder->word2 : command->parentId;
      if (folder != nullptr) folder->name = name;
      Check(PostFolder(id, parent, name.c_str(), platform::Bstr()));
      deferred.notices.push_back({kNotifyFolderReplaced, kNotifyFlagsFolder, id, name});
    }
    deferred.finished.push_back(std::move(command));
  });
  return Finish(deferred, hr, kSyncStateStepDone, false);
}

// ---- Slots 10 and 11: deletions and moves on the phone ---------------------------------

HRESULT COrbPIMDataStoreConnML::ItemDeletedOnPhone(ULONGLONG itemId) {
  Deferred deferred;
  HRESULT hr = Guard([&] {
    CAutoLock state(stateLock_);
    // The id may name an item or a folder; known items are tried first.
    auto known = known_.find(itemId);
    if (known != known_.end()) {
      const DWORD parent = known->second.parentId;
      known_.erase(known);
      // A client change of the same item can no longer be made.
      for (CommandQueue* queue : {&creates_, &replaces_, &moves_, &deletes_}) {
        std::unique_ptr<PendingCommand> command = TakeById(*queue, itemId);
        if (!command) continue;
        // A waiting delete has reached its goal, whereas a create, replace or move of the item can
        // no longer succeed.
        command->result = queue == &deletes_ ? S_OK : ORB_E_DELETED_ON_PHONE;
        deferred.finished.push_back(std::move(command));
        break;
      }
      Check(PostDeleteItem(static_cast<LONGLONG>(itemId), false));
      deferred.notices.push_back(
          {kNotifyDeleted, kNotifyFlagsItem, itemId,
           storeInfo_.folderStore ? FolderPathOf(parent) : std::u16string()});
      return;
    }
    if (!storeInfo_.folderStore || itemId == 0) return;
    const auto id = static_cast<DWORD>(itemId);
    SyncFolderInfo* folder = FindFolder(id);
    if (folder == nullptr) return;
    // Copied, because the removal below ends the life of the entry that folder points to.
    const std::u16string name = folder->name;
    RemoveFolderLocked(id);
    // For the media store the folder only leaves the list; neither the folder cache nor the
    // clients are told from here.
    if (storeType_ != kStoreFilesAndMedia) {
      Check(PostDeleteFolder(id));
      deferred.notices.push_back({kNotifyFolderDeleted, kNotifyFlagsFolder, id, name});
    }
  });
  return Finish(deferred, hr, kSyncStateSlowPhase, false);
}

HRESULT COrbPIMDataStoreConnML::ItemMovedOnPhone(ULONGLONG itemId, DWORD parentId) {
  Deferred deferred;
  HRESULT hr = Guard([&] {
    const DWORD parent = NormaliseParent(parentId, true);
    bool isItem = false;
    {
      // The lock is held just long enough to tell an item from a folder, because the cache read
      // that follows must not run under it.
      CAutoLock state(stateLock_);
      isItem = known_.count(itemId) != 0;
    }
    if (isItem) {
      std::vector<BYTE> content = ReadCached(itemId);
      CAutoLock state(stateLock_);
      // Looked up again, as the item may have been deleted while the lock was open.
      auto known = known_.find(itemId);
      if (known == known_.end()) return;
      known->second.parentId = parent;
      StoreInCache(itemId, parent, std::move(content));
      deferred.notices.push_back(
          {kNotifyReplaced, kNotifyFlagsItem, itemId,
           storeInfo_.folderStore ? FolderPathOf(parent) : std::u16string()});
      return;
    }
    if (!storeInfo_.folderStore) return;
    CAutoLock state(stateLock_);
    const auto id = static_cast<DWORD>(itemId);
    std::u16string name;
    // A folder that is not listed is ignored. On success the call also gives back the name, which
    // the cache write needs.
    if (FAILED(SetFolderParent(&storeInfo_.folders, id, parent, &name))) return;
    Check(PostFolder(id, parent, name.c_str(), platform::Bstr()));
    deferred.notices.push_back({kNotifyFolderReplaced, kNotifyFlagsFolder, id, name});
  });
  return Finish(deferred, hr, kSyncStateSlowPhase, false);
}

// ---- Slots 12 to 16: deletes and moves sent to the phone -------------------------------

HRESULT COrbPIMDataStoreConnML::GetDeleteIds(std::vector<ULONGLONG>* ids) {
  return Guard([&] {
    CheckPointer(ids);
    CAutoLock state(stateLock_);
    // The ids are appended to what the caller's list holds. The commands stay queued until
    // DeleteResult or DeleteAllResult settles them.
    for (const auto& [key, command] : deletes_) ids->push_back(command->itemId);
  });
}

HRESULT COrbPIMDataStoreConnML::DeleteResult(ULONGLONG itemId, HRESULT result) {
  Deferred deferred;
  bool pause = false;
  HRESULT hr = Guard([&] {
    // One lock covers the whole step, since nothing here has to be read from the cache.
    CAutoLock state(stateLock_);
    std::unique_ptr<PendingCommand> command = TakeById(deletes_, itemId);
    if (!command) return;
    // Bookmark folders 1 to 6 of newer phones cannot be deleted and count as done.
    if (command->command == kCommandFolderDelete && storeType_ == kStoreBookmarks &&
        deviceLevel_ >= 23 && result == ORB_E_PHONE_REJECTED && itemId >= 1 && itemId <= 6) {
      result = S_OK;
    }
    command->result = result;
    if (result == S_OK) {
      if (IsFolderCommand(command->command)) {
        const auto id = static_cast<DWORD>(itemId);
        SyncFolderInfo* folder = FindFolder(id);
        const std::u16string name = folder != nullptr ? folder->name : std::u16string();
        // The root is never removed from the list or the cache.
        if (id != 0) {
          RemoveFolderLocked(id);
          Check(PostDeleteFolder(id));
        }
        deferred.notices.push_back({kNotifyFolderDeleted, kNotifyFlagsFolder, id, name});
      } else {
        auto known = known_.find(itemId);
        // The known item's parent is preferred, since the phone may have moved the item after the
        // command was made.
        const DWORD parent = known != known_.end() ? known->second.parentId : command->parentId;
        if (known != known_.end()) known_.erase(known);
        Check(PostDeleteItem(static_cast<LONGLONG>(itemId), false));
        if (deletes_.size() <= 2) {
          deferred.notices.push_back(
              {kNotifyDeleted, kNotifyFlagsItem, itemId,
               storeInfo_.folderStore ? FolderPathOf(parent) : std::u16string()});
        }
      }
    }
    deferred.finished.push_back(std::move(command));
    // Decided under the lock because it looks at the queues; the waiting itself is done after the
    // lock is released, so other threads are not held up.
    pause = storeType_ == kStoreBookmarks && (!creates_.empty() || !replaces_.empty());
  });
  if (pause) Sleep(kBookmarkDeletePauseMs);
  return Finish(deferred, hr, kSyncStateStepDone, true);
}

HRESULT COrbPIMDataStoreConnML::DeleteAllResult(HRESULT result) {
  Deferred deferred;
  HRESULT hr = Guard([&] {
    CAutoLock state(stateLock_);
    // Does for the whole queue what DeleteResult does for one item. The queue is not shortened
    // while it is walked, so this counter stands in for its size: of ten deletes, the last three
    // are announced.
    std::size_t remaining = deletes_.size();
    for (auto& [key, command] : deletes_) {
      --remaining;
      command->result = result;
      if (result == S_OK) {
        auto known = known_.find(command->itemId);
        const DWORD parent = known != known_.end() ? known->second.parentId : command->parentId;
        if (known != known_.end()) known_.erase(known);
        Check(PostDeleteItem(static_cast<LONGLONG>(command->itemId), false));
        if (remaining <= 2) {
          deferred.notices.push_back(
              {kNotifyDeleted, kNotifyFlagsItem, command->itemId,
               storeInfo_.folderStore ? FolderPathOf(parent) : std::u16string()});
        }
      }
      deferred.finished.push_back(std::move(command));
    }
    // The entries are empty after the moves above and must not stay for a later lookup.
    deletes_.clear();
  });
  return Finish(deferred, hr, kSyncStateStepDone, true);
}

HRESULT COrbPIMDataStoreConnML::GetMoveList(std::vector<std::pair<DWORD, DWORD>>* moves) {
  return Guard([&] {
    CheckPointer(moves);
    CAutoLock state(stateLock_);
    for (const auto& [key, command] : moves_) {
      // The phone is given the real number of the default folder where the store keeps 0.
      moves->emplace_back(static_cast<DWORD>(command->itemId),
                          command->parentId == 0 ? defaultParent_ : command->parentId);
    }
  });
}

HRESULT COrbPIMDataStoreConnML::MoveResult(ULONGLONG itemId, HRESULT result) {
  Deferred deferred;
  HRESULT hr = Guard([&] {
    std::unique_ptr<PendingCommand> command;
    {
      CAutoLock state(stateLock_);
      command = TakeById(moves_, itemId);
      if (!command) return;
    }
    command->result = result;
    if (result == S_OK && command->command == kCommandMove) {
      // Read before the lock is taken. The move result brings no content, so the cached content is
      // stored again under the new parent.
      std::vector<BYTE> content = ReadCached(itemId);
      CAutoLock state(stateLock_);
      auto known = known_.find(itemId);
      if (known != known_.end()) known->second.parentId = command->parentId;
      StoreInCache(itemId, command->parentId, std::move(content));
      deferred.notices.push_back(
          {kNotifyReplaced, kNotifyFlagsItem, itemId,
           storeInfo_.folderStore ? FolderPathOf(command->parentId) : std::u16string()});
    } else if (result == S_OK && command->command == kCommandFolderMove) {
      CAutoLock state(stateLock_);
      const auto id = static_cast<DWORD>(itemId);
      std::u16string name;
      if (SUCCEEDED(SetFolderParent(&storeInfo_.folders, id, command->parentId, &name))) {
        Check(PostFolder(id, command->parentId, name.c_str(), platform::Bstr()));
        // Clients are told of a move here, while the same change made on the phone is announced by
        // ItemMovedOnPhone as a replacement.
        deferred.notices.push_back({kNotifyFolderMoved, kNotifyFlagsFolder, id, name});
      }
    }
    deferred.finished.push_back(std::move(command));
  });
  return Finish(deferred, hr, kSyncStateStepDone, false);
}

// ---- Slots 17 to 24 --------------------------------------------------------------------

HRESULT COrbPIMDataStoreConnML::SaveStoreFormat(const BYTE* document, DWORD length) {
  return Guard([&] {
    if (document == nullptr && length != 0) Raise(ORB_E_POINTER);
    const fs::path path(platform::Utf16ToUtf8(storeFormatFile_));
    auto write = [&]() -> bool {
      std::error_code ec;
      // Clears the way for the new file: a directory with this name is removed, and an existing
      // file is made writable for its owner or, if that fails, deleted.
      if (fs::is_directory(path, ec)) fs::remove_all(path, ec);
      if (fs::exists(path, ec)) {
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add, ec);
        if (ec) fs::remove(path, ec);
      }
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      if (!file) return false;
      file.write(reinterpret_cast<const char*>(document), static_cast<std::streamsize>(length));
      // Closed before the check, because buffered bytes may fail to reach the disk only at this
      // point.
      file.close();
      return !file.fail();
    };
    bool ok = write();
    if (!ok) {
      // The second attempt runs under the session's identity, for a path that this process cannot
      // write as itself.
      ImpersonationScope as(session_);
      ok = write();
    }
    if (!ok) Raise(ORB_E_UNEXPECTED);
    CAutoLock state(stateLock_);
    // Lowered only after a successful write; until then BeginSync goes on asking for the document.
    storeFormatWanted_ = false;
  });
}

// Hands the clients' answer straight back. Unlike ProgressStep, it neither signals a cancel nor
// touches the queues.
HRESULT COrbPIMDataStoreConnML::ReportProgress(DWORD stepKind) {
  if (owner_ == nullptr) return S_OK;
  return owner_->NotifyList().NotifyProgress(stepKind, 0);
}

HRESULT COrbPIMDataStoreConnML::ItemDataChunk(DWORD, const BYTE*, DWORD*) { return S_OK; }

bool COrbPIMDataStoreConnML::ShouldListChanges() {
  CAutoLock state(stateLock_);
  // Listing comes first when nothing is waiting to be sent, or when the deletes number at least as
  // many as the known items. With ten known items, three waiting deletes answer false and ten
  // answer true.
  bool list = creates_.empty() && replaces_.empty() && moves_.empty() &&
              (deletes_.empty() || deletes_.size() >= known_.size());
  if (!list && (storeType_ == kStoreSms || storeType_ == kStoreMms)) {
    // Messages waiting in the outbox may have been sent meanwhile.
    list = std::any_of(known_.begin(), known_.end(),
                       [](const auto& entry) { return entry.second.parentId == kOutboxFolder; });
  }
  return list;
}

// Looks at the stored status alone; BeginSync also compares the anchor and may still choose a full
// listing when this answers false.
bool COrbPIMDataStoreConnML::NeedsFullListing() {
  CAutoLock state(stateLock_);
  return !state_ || state_->status != kSessionEndedWell;
}

// Every id stays in the list.
HRESULT COrbPIMDataStoreConnML::FilterReadList(std::vector<DWORD>*) { return S_OK; }

HRESULT COrbPIMDataStoreConnML::RefreshMediaRecords(std::map<LONGLONG, MediaRecord>* records) {
  if (records == nullptr) return ORB_E_POINTER;
  return LoadFileRecords(records);
}

HRESULT COrbPIMDataStoreConnML::GetPendingData(bool creates,
                                               std::vector<ConnMLPendingData>* pending) {
  return Guard([&] {
    CheckPointer(pending);
    CAutoLock state(stateLock_);
    const CommandQueue& queue = creates ? creates_ : replaces_;
    // Copies the waiting content without taking anything from the queue. The parent is given as
    // the store keeps it, with 0 for the default folder, unlike in the batches.
    for (const auto& [key, command] : queue) {
      if (command->data.empty()) continue;
      // Replaces are identified by their item id, so one without an id cannot be named to the
      // caller. A create is named by its queue key instead.
      if (!creates && command->itemId == 0) continue;
      ConnMLPendingData record;
      record.id = creates ? key : command->itemId;
      record.parent = command->parentId;
      record.content = command->data;
      pending->push_back(std::move(record));
    }
  });
}

}  // namespace orbpim
