// The sixteen store commands the sync engine calls on its own thread during a session, and
// the record and pending-change helpers they share.
#include <algorithm>
#include <set>

#include "OrbPIMAccess.h"
#include "access/store_ids.h"
#include "conml/folder_help.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "store/data_store_handler.h"
#include "store/notify_client.h"
#include "syncml/devinf.h"
#include "syncml/model_config.h"
#include "syncml/syncml_store.h"

namespace orbpim {
namespace {

// Applies the phone's adds, replaces, deletes and moves to the in-memory record list, and matches
// the phone's answers against the queue of the PC's own changes. Item data arriving through
// PhoneChange or OnMapItem normally ends in ApplyItem, which appends the record, keeps the folder
// list in step, posts to the cache and notifies. recordLock_ is taken before the folder lock, and
// commands call Progress once recordLock_ is released. OnSyncType marks records as not confirmed,
// the phone's changes clear the mark, and OnEndSession drops what still carries it after a good
// session, writes the state file and completes leftover changes.
constexpr DWORD kStatusOk = 200;
constexpr DWORD kStatusRefreshRequired = 508;
constexpr DWORD kFolderFlags = kNotifyFlagsFolder;

std::u16string Text(BSTR b) { return std::u16string(platform::ViewOf(b)); }

// The answer to one of the PC's changes as a result for its data item.
HRESULT MapAnswer(DWORD status, DWORD successBelow) {
  // The bound decides what a 3xx answer means: AnswerStatus passes 300 for replaces and moves,
  // OnItemStatus passes 400. A 304 therefore fails a replace, while 413 and 416 share the size
  // error.
  if (status < successBelow) return S_OK;
  if (status == 413 || status == 416) return ORB_E_PHONE_REJECTED_SIZE;
  if (status == 420) return ORB_E_PHONE_REJECTED_420;
  return ORB_E_PHONE_REJECTED;
}

bool IsFolderDocument(std::span<const BYTE> data) {
  static constexpr char kStart[] = "<Folder>";
  // The prefix test settles data of at least 11 bytes that opens with the tag. Anything shorter or
  // opened differently, such as a document with an XML declaration, is left to the parser, whose
  // success decides.
  if (data.size() > 10 && std::equal(kStart, kStart + 8, data.begin())) return true;
  std::u16string name;
  return SUCCEEDED(CConMLFolderHelp::ParseFolderDocument(data, &name));
}

bool IsFolderCommand(DWORD command) {
  return command == kCommandFolderAdd || command == kCommandFolderDelete ||
         command == kCommandFolderReplace || command == kCommandFolderMove;
}

}  // namespace

// --- Records and folders (the caller holds recordLock_) ---

void COrbPIMDataStoreSyncML::NormaliseLuid(std::u16string* luid, std::u16string* parent) const {
  // A parent the caller already has wins, and the LUID then keeps its slashes. Otherwise the split
  // is at the last slash: "a/b/c" becomes parent "a/b" and LUID "c", and "a/" leaves an empty
  // LUID.
  if (!IsFolderStore() || !parent->empty()) return;
  const std::size_t slash = luid->rfind(u'/');
  if (slash == std::u16string::npos) return;
  *parent = luid->substr(0, slash);
  *luid = luid->substr(slash + 1);
}

// The index from LUID to position is built on the first lookup after RecordsChanged. try_emplace
// keeps the first of several equal LUIDs, so the earliest record is the one found. The pointer is
// into records_ and dies with the next append, erase or rebuild of that vector.
SyncItemRecord* COrbPIMDataStoreSyncML::FindRecord(std::u16string_view luid) {
  if (!recordIndexValid_) {
    recordIndex_.clear();
    recordIndex_.reserve(records_.size());
    for (std::size_t i = 0; i < records_.size(); ++i) recordIndex_.try_emplace(records_[i].luid, i);
    recordIndexValid_ = true;
  }
  auto found = recordIndex_.find(std::u16string(luid));
  if (found == recordIndex_.end()) return nullptr;
  return &records_[found->second];
}

// The new record goes to the end, which leaves the positions already in the index valid. Growth
// can move the vector's storage, so pointers and references to records taken earlier must not be
// used afterwards.
SyncItemRecord& COrbPIMDataStoreSyncML::AppendRecord(SyncItemRecord record) {
  records_.push_back(std::move(record));
  // The first of equal LUIDs stays the one found, as before the record came.
  if (recordIndexValid_) recordIndex_.try_emplace(records_.back().luid, records_.size() - 1);
  return records_.back();
}

// Removes every record with this LUID and returns how many went. The LUID is read again after the
// erase, so the view must not point into a record of the list; callers pass a string of their own.
std::size_t COrbPIMDataStoreSyncML::EraseRecords(std::u16string_view luid) {
  const std::size_t erased =
      std::erase_if(records_, [&](const SyncItemRecord& r) { return r.luid == luid; });
  if (erased == 0 || !recordIndexValid_) return erased;
  auto found = recordIndex_.find(std::u16string(luid));
  // With more than one record gone, a single shift can't correct the positions behind them, so the
  // index is thrown away and the next FindRecord builds it again.
  if (erased > 1 || found == recordIndex_.end()) {
    RecordsChanged();
    return erased;
  }
  // Kept current rather than made again: a run that replaces many items erases each one.
  const std::size_t gone = found->second;
  recordIndex_.erase(found);
  // The records behind the gap have moved down by one. With five records and position 2 erased,
  // the entries for 3 and 4 become 2 and 3, and those for 0 and 1 stay.
  for (auto& entry : recordIndex_)
    if (entry.second > gone) --entry.second;
  return erased;
}

// Must follow any change to records_ that bypasses AppendRecord and EraseRecords, as when
// RemoveRecordTree and OnEndSession swap in a new vector; otherwise FindRecord would return the
// wrong record or read past the end.
void COrbPIMDataStoreSyncML::RecordsChanged() {
  recordIndexValid_ = false;
  recordIndex_.clear();
}

// Reads the folder list as it is now, so a caller that needs the old path of a folder must ask
// before it moves or removes the entry. An empty LUID gives an empty path.
std::u16string COrbPIMDataStoreSyncML::FolderPathOf(std::u16string_view luid) {
  std::u16string path;
  if (luid.empty()) return path;
  CAutoLock folders(FolderLock());
  // A folder below one the store does not keep (MyFolders before 1.2) is named by the part of
  // its path the store knows, as the folder list names it.
  FolderPathFromLUID(storeInfo_.folders, luid, &path);
  return path;
}

// Returns true when the entry is new or its parent or name changed, and false when it was already
// the same. ApplyItem relies on this to stay silent when the phone sends a folder again unchanged.
bool COrbPIMDataStoreSyncML::AddFolderEntry(std::u16string_view luid, std::u16string_view parent,
                                            std::u16string_view name) {
  CAutoLock folders(FolderLock());
  for (SyncFolderInfo& f : storeInfo_.folders) {
    if (f.luid != luid) continue;
    if (f.parentLuid == parent && f.name == name) return false;
    f.parentLuid = std::u16string(parent);
    f.name = std::u16string(name);
    return true;
  }
  SyncFolderInfo f;
  f.luid = std::u16string(luid);
  f.parentLuid = std::u16string(parent);
  f.name = std::u16string(name);
  const bool plain = storeId_ == kStoreBookmarks || storeId_ == kStoreEmail ||
                     storeId_ == kStoreCalendar;
  f.ownCommands = plain ? 0 : kDefaultSupportedCommands;
  f.contentCommands = 0xF000F;
  storeInfo_.folders.push_back(std::move(f));
  return true;
}

void COrbPIMDataStoreSyncML::RemoveFolderEntry(std::u16string_view luid) {
  CAutoLock folders(FolderLock());
  auto& list = storeInfo_.folders;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const SyncFolderInfo& f) { return f.luid == luid; }),
             list.end());
}

std::vector<SyncItemRecord> COrbPIMDataStoreSyncML::RemoveRecordTree(std::u16string_view luid) {
  // The folders whose content goes too: the record's own LUID when it is a folder, then
  // every folder found below one of them (the walk ends: each LUID is taken once).
  std::set<std::u16string> doomed;
  for (const SyncItemRecord& r : records_)
    if (r.luid == luid && (r.flags & kItemFolder)) doomed.insert(r.luid);
  // Records can come in any order, so one pass isn't enough. With C inside B inside A, listed as
  // C, B, A, and A to be deleted, the first pass adds B, the second adds C, and the third adds
  // nothing and ends the loop.
  for (bool grew = !doomed.empty(); grew;) {
    grew = false;
    for (const SyncItemRecord& r : records_) {
      if ((r.flags & kItemFolder) && doomed.count(r.parentLuid) && !doomed.count(r.luid)) {
        doomed.insert(r.luid);
        grew = true;
      }
    }
  }
  std::vector<SyncItemRecord> removed, kept;
  for (SyncItemRecord& r : records_) {
    // An item that is no folder leaves the set empty, so it goes alone. Folders below the top one
    // need no test of their own, since their parent is in the set.
    if (r.luid == luid || doomed.count(r.parentLuid)) {
      removed.push_back(std::move(r));
    } else {
      kept.push_back(std::move(r));
    }
  }
  records_ = std::move(kept);
  RecordsChanged();
  // The set holds copies of the LUIDs, so it is still good after the records were moved out of the
  // list.
  for (const std::u16string& folder : doomed) RemoveFolderEntry(folder);
  return removed;
}

// The path must be worked out by the caller beforehand, because the folder entries it is made from
// are removed here. The notice is for the top item alone; the records and folders below it go
// without one.
void COrbPIMDataStoreSyncML::RemoveDeleted(const std::u16string& luid, bool folder,
                                           const std::u16string& path) {
  RemoveRecordTree(luid);
  if (folder) {
    // RemoveRecordTree takes entries away for folders that have a record. This call also covers a
    // folder known to the list but without a record, which AnswerStatus can pass.
    RemoveFolderEntry(luid);
    if (hasCache_) PostDeleteFolderText(luid.c_str());
    Notify(kNotifyFolderDeleted, kFolderFlags, luid, u"", path);
  } else {
    if (hasCache_) PostDeleteItemText(luid.c_str());
    Notify(kNotifyDeleted, kNotifyFlagsItem, luid, u"", path);
  }
}

std::vector<BYTE> COrbPIMDataStoreSyncML::PhoneData(const BYTE* data, DWORD length) const {
  std::vector<BYTE> bytes;
  if (data != nullptr) bytes.assign(data, data + length);
  // These phones send their text messages as UTF-8; the store keeps UTF-16.
  if (storeId_ == kStoreSms && level_ >= 15 && level_ <= 19) {
    std::string_view utf8(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The byte order mark is cut from the view and not from the buffer, so data that then fails to
    // convert is still returned whole.
    if (level_ == 16 && utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
    auto text = platform::TryUtf8ToUtf16(utf8);
    if (!text) return bytes;  // not UTF-8: kept as it came
    std::vector<BYTE> wide;
    wide.reserve(text->size() * 2);
    for (char16_t c : *text) {
      // The low byte goes first, making UTF-16 little-endian: the UTF-8 bytes C3 A9 become E9 00.
      wide.push_back(static_cast<BYTE>(c & 0xFF));
      wide.push_back(static_cast<BYTE>(c >> 8));
    }
    return wide;
  }
  return bytes;
}

// Appends without looking for an existing record, so callers erase an old one of the same LUID
// first and say so in replaced, which picks the kind of notice. The new record starts without
// kItemNotConfirmed, and so counts as confirmed in a slow sync.
void COrbPIMDataStoreSyncML::ApplyItem(std::u16string_view luid, std::u16string_view parent,
                                       std::u16string_view mimeType,
                                       std::u16string_view statusText, std::vector<BYTE> data,
                                       bool replaced) {
  SyncItemRecord record;
  record.flags = kItemCreatedInSession;
  record.luid = std::u16string(luid);
  record.parentLuid = std::u16string(parent);
  if (storeInfo_.legacyMessages) record.status = std::u16string(statusText);
  const bool folder = mimeType == kFolderContentType;
  if (folder) record.flags |= kItemFolder;
  record.data = std::move(data);
  // The data was moved into the list, so from here on it is read through this reference, which
  // holds as long as nothing else is appended.
  const SyncItemRecord& stored = AppendRecord(std::move(record));
  if (folder) {
    std::u16string name;
    // A folder whose document can't be read is still kept, under a fixed name, so that items below
    // it have a parent in the folder list.
    if (FAILED(CConMLFolderHelp::ParseFolderDocument(stored.data, &name))) name = u"Unknown";
    if (AddFolderEntry(stored.luid, stored.parentLuid, name)) {
      if (hasCache_) PostFolderText(stored.luid.c_str(), stored.parentLuid.c_str(), name.c_str());
      Notify(replaced ? kNotifyFolderReplaced : kNotifyFolderAdded, kFolderFlags, stored.luid,
             u"", FolderPathOf(stored.luid));
    }
    return;
  }
  PostItemToCache(stored);
  Notify(replaced ? kNotifyReplaced : kNotifyAdded, kNotifyFlagsItem, stored.luid, u"",
         FolderPathOf(stored.parentLuid));
}

void COrbPIMDataStoreSyncML::Notify(DWORD kind, DWORD flags, std::u16string_view luid,
                                    std::u16string_view sourceFolder,
                                    std::u16string_view folder) {
  // A notify hook takes the place of the handler's list; the two are not both called. Callers hold
  // recordLock_, so the receiver runs under that lock.
  if (hooks_.notify) {
    hooks_.notify(kind, flags, luid, sourceFolder, folder);
  } else if (handler_ != nullptr) {
    handler_->NotifyList().NotifyChange(kind, flags, luid, sourceFolder, folder, 0);
  }
}

// --- Pending changes (the caller holds recordLock_) ---

PendingChange* COrbPIMDataStoreSyncML::FindPending(DWORD itemId) {
  for (auto& p : pending_)
    if (p->ref.itemId == itemId) return p.get();
  return nullptr;
}

// Hands the change over and takes it off the list, so a second answer with the same item id finds
// nothing. Children held back inside another change are not searched.
std::unique_ptr<PendingChange> COrbPIMDataStoreSyncML::TakePending(DWORD itemId) {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const auto& p) { return p->ref.itemId == itemId; });
  if (it == pending_.end()) return nullptr;
  std::unique_ptr<PendingChange> change = std::move(*it);
  pending_.erase(it);
  return change;
}

// Ends a change: clears the pending mark on its record, if there is one, and gives the result to
// the data item. The item is released straight after, so a repeated call can't report twice. A
// null luid means there is no LUID to report.
void COrbPIMDataStoreSyncML::CompleteChange(PendingChange& change, const std::u16string* luid,
                                            HRESULT hr) {
  if (SyncItemRecord* record = FindRecord(change.luid)) record->flags &= ~kItemClientChangePending;
  if (change.item) {
    change.item->SetResult(luid != nullptr ? luid->c_str() : nullptr, hr);
    change.item.reset();
  }
  // Children still attached end with their own preset result, not with the parent's. A caller that
  // wants them to live on must detach them first, as OnMapItem does.
  for (auto& child : change.children) CompleteChange(*child, nullptr, child->presetResult);
  change.children.clear();
}

void COrbPIMDataStoreSyncML::DropPending() {
  for (auto& p : pending_) CompleteChange(*p, nullptr, p->presetResult);
  pending_.clear();
}

// The digits are plain ASCII, so widening them one by one is enough: a counter at 41 gives "42".
// The counter is not locked here, so the caller must hold recordLock_.
std::u16string COrbPIMDataStoreSyncML::NextTemporaryLuid() {
  ++tempCounter_;
  std::string narrow = std::to_string(tempCounter_);
  return std::u16string(narrow.begin(), narrow.end());
}

// --- The commands' frame ---

HRESULT COrbPIMDataStoreSyncML::Progress(DWORD step) {
  // The callback runs before recordLock_ is taken, and callers release the lock before they come
  // here. A cancel is the one answer acted on; other failures are dropped and the return value is
  // S_OK either way.
  HRESULT hr = S_OK;
  if (hooks_.progress) {
    hr = hooks_.progress(step);
  } else if (handler_ != nullptr) {
    hr = handler_->NotifyList().NotifyProgress(step, 0);
  }
  if (hr != ORB_E_CANCELLED) return S_OK;
  CAutoLock lock(recordLock_);
  // The callback may answer with a cancel at each later step too. The flag makes the withdrawals
  // and the cancel signal happen once.
  if (cancelled_) return S_OK;
  cancelled_ = true;
  // The changes stay in the list: the end of the session completes them.
  if (datastore_ != 0) {
    for (auto& p : pending_)
      if (p->queued) Engine().Withdraw(datastore_, p->ref.itemId);
  }
  if (hooks_.cancel) {
    hooks_.cancel();
  } else if (handler_ != nullptr) {
    handler_->SignalCancel();
  }
  return S_OK;
}

// Keeps the first failure and ignores later ones. WriteStateFile reads it at the end of the
// session, so one failed change is enough to ask for a slow sync next time.
void COrbPIMDataStoreSyncML::NoteFailure(HRESULT hr) {
  if (FAILED(hr) && SUCCEEDED(lastResult_)) lastResult_ = hr;
}

// --- Slot 1 ---

HRESULT COrbPIMDataStoreSyncML::OnEndSession(HRESULT sessionResult) {
  HRESULT hr = Guard([&] {
    CAutoLock lock(recordLock_);
    std::vector<SyncItemRecord> kept;
    for (SyncItemRecord& r : records_) {
      // An unconfirmed record goes only when the session succeeded. After a broken slow sync the
      // phone may simply not have got to it yet, so it is kept.
      const bool drop = (r.flags & kItemRemoveAtSessionEnd) ||
                        ((r.flags & kItemNotConfirmed) && SUCCEEDED(sessionResult));
      if (drop) {
        if (r.flags & kItemFolder) RemoveFolderEntry(r.luid);
        PostRemoval(r);
        continue;
      }
      // The marks that belong to one session are cleared here. The folder mark stays only where
      // the data itself reads as a folder document.
      r.flags = (r.flags & kItemFolder) && IsFolderDocument(r.data) ? kItemFolder : 0;
      kept.push_back(std::move(r));
    }
    records_ = std::move(kept);
    RecordsChanged();
    WriteStateFile(sessionResult);
    // Comes after the state file is written, and ends what the phone never answered with each
    // change's preset result. Clearing datastore_ afterwards stops later code from withdrawing
    // changes from the engine.
    DropPending();
    datastore_ = 0;
  });
  Progress(4);
  Sleep(1);
  return hr;
}

void COrbPIMDataStoreSyncML::WriteStateFile(HRESULT sessionResult) {
  ++anchor_.sessionCounter;
  // A failure from either source asks for a slow sync. The session's result is copied to
  // lastResult_ only if no earlier failure is there, so the first cause is the one kept.
  if (FAILED(lastResult_) || FAILED(sessionResult)) {
    if (SUCCEEDED(lastResult_)) lastResult_ = sessionResult;
    anchor_.status = kSessionNeedsSlowSync;
  } else {
    anchor_.status = kSessionEndedWell;
  }
  Check(stateFile_.Open(stateFileName_, kFileModeWrite, deviceId_));
  SyncAnchorState header = anchor_;
  stateFile_.SetHeader(&header);
  // If the records can't be stored, the header is set again with a count of 0 and the slow sync
  // status, so it doesn't promise records that aren't there. On success the header is read back,
  // because its recordCount is copied into anchor_ below.
  if (FAILED(stateFile_.StoreRecords(records_))) {
    anchor_.status = kSessionNeedsSlowSync;
    header = anchor_;
    header.recordCount = 0;
    stateFile_.SetHeader(&header);
  } else {
    stateFile_.GetHeader(&header);
  }
  anchor_.recordCount = header.recordCount;
  Check(stateFile_.Close());
}

// --- Slot 2 ---

HRESULT COrbPIMDataStoreSyncML::OnSyncType(DWORD alertCode, BSTR, BSTR, DWORD, BSTR lastAnchor,
                                           BSTR nextAnchor, DWORD* status) {
  HRESULT result = S_OK;
  HRESULT hr = Guard([&] {
    CAutoLock lock(recordLock_);
    if (status != nullptr) *status = kStatusOk;
    const std::u16string stored = AnchorText(anchor_.anchorA);
    const std::u16string_view phone = platform::ViewOf(lastAnchor);
    bool mismatch = false;
    // No stored anchor means a first sync and is no mismatch. A stored anchor that differs from
    // the phone's is one. Both set sessionStarted_, which makes GetDevInfo reset the cache later.
    if (stored.empty()) {
      sessionStarted_ = true;
    } else if (stored == phone) {
      sessionStarted_ = false;
    } else {
      mismatch = true;
      sessionStarted_ = true;
    }
    // The next anchor is taken over before the decision below, so it is stored even when this
    // request is answered with a refresh. The comparison above must therefore come first.
    SetAnchorText(anchor_.anchorA, platform::ViewOf(nextAnchor));
    const double version = storeInfo_.profileVersion;
    const bool oldBookmarks = storeId_ == kStoreBookmarks &&
                              (version < 1.0 || (version >= 1000.0 && version < 1001.0));
    bool refresh = mismatch;
    // A mismatch already forces a refresh, whatever the phone asked for. Without one, a state that
    // needs a slow sync is refused any other type, while a slow sync the phone asks for is
    // accepted and recorded in the status.
    if (!refresh && anchor_.status == kSessionNeedsSlowSync && alertCode != kSyncTypeSlow) {
      refresh = true;
    } else if (!refresh && anchor_.status == alertCode && oldBookmarks) {
      refresh = true;
    } else if (!refresh && alertCode == kSyncTypeSlow) {
      anchor_.status = kSessionNeedsSlowSync;
    }
    if (refresh) {
      if (status != nullptr) *status = kStatusRefreshRequired;
      // Both refresh cases, the differing anchor and the state that needs a slow sync, return this
      // same error along with status 508.
      result = ORB_E_ANCHOR_MISMATCH;
    }
    // What the phone does not send again in a slow sync is gone at the end of the session.
    if (refresh || anchor_.status == kSessionNeedsSlowSync) {
      for (SyncItemRecord& r : records_) r.flags |= kItemNotConfirmed;
    }
  });
  Progress(2);
  return FAILED(hr) ? hr : result;
}

// --- Slots 3 and 5 ---

HRESULT COrbPIMDataStoreSyncML::PhoneChange(BSTR luidArg, BSTR parentArg, BSTR mimeArg,
                                            BSTR statusArg, DWORD dataLength, const BYTE* data,
                                            DWORD* status, bool replace) {
  std::u16string luid = Text(luidArg), parent = Text(parentArg);
  // The parent a LUID carries (before 1.2) counts as the item's parent.
  if (!luid.empty()) NormaliseLuid(&luid, &parent);
  // Tested after the split, so a LUID such as "F1/" in a folder store, which leaves nothing behind
  // the slash, is ignored as well. For these text message phones an entry with neither folder nor
  // data is acknowledged and not stored.
  const bool ignored = luid.empty() || (storeId_ == kStoreSms && level_ >= 15 && level_ <= 19 &&
                                        parent.empty() && dataLength == 0);
  if (ignored) {
    if (status != nullptr) *status = kStatusOk;
    return S_OK;
  }
  HRESULT hr = Guard([&] {
    if (dataLength != 0 && data == nullptr) Raise(ORB_E_POINTER);
    const std::u16string mime = Text(mimeArg), statusText = Text(statusArg);
    CAutoLock lock(recordLock_);
    // A folder's document is no text message: it stays as it came, so that it still reads
    // as a folder document when the state file is loaded again.
    std::vector<BYTE> bytes;
    if (mime != kFolderContentType) bytes = PhoneData(data, dataLength);
    else if (data != nullptr) bytes.assign(data, data + dataLength);
    bool replaced = false;
    if (SyncItemRecord* record = FindRecord(luid)) {
      const std::u16string kept = storeInfo_.legacyMessages ? statusText : std::u16string();
      // An add that changes nothing, as is common in a slow sync, only confirms the record: no
      // cache post and no notice. The data is compared after conversion, in the form in which it
      // is stored. A replace is applied even when equal.
      if (!replace && record->data == bytes && record->parentLuid == parent &&
          record->status == kept) {
        record->flags &= ~kItemNotConfirmed;
        return;
      }
      // A one-byte replace of a 5000-byte message overwrites byte 0 and keeps the other 4999. If
      // the stored record is empty there is nothing to patch, and the byte is stored as a full
      // replacement.
      if (replace && storeInfo_.mms12 && bytes.size() == 1 && !record->data.empty()) {
        // A status change: the phone sends the read flag alone.
        record->data[0] = bytes[0];
        if (record->parentLuid != parent) record->parentLuid = parent;
        record->flags &= ~kItemNotConfirmed;
        PostItemToCache(*record);
        Notify(kNotifyReplaced, kNotifyFlagsItem, record->luid, u"",
               FolderPathOf(record->parentLuid));
        return;
      }
      EraseRecords(luid);
      replaced = true;
    }
    ApplyItem(luid, parent, mime, statusText, std::move(bytes), replaced);
  });
  // Runs after recordLock_ is released, and only if the change was applied. Its own failure is
  // noted like one of the change itself.
  if (SUCCEEDED(hr)) hr = Guard([&] { FlushIfDue(); });
  {
    CAutoLock lock(recordLock_);
    NoteFailure(hr);
  }
  if (status != nullptr) *status = kStatusOk;
  Progress(2);
  // The engine is told of success even if the change failed. The failure lives on in lastResult_
  // and leads to a slow sync next time.
  return S_OK;
}

HRESULT COrbPIMDataStoreSyncML::OnAddItem(DWORD, BSTR, BSTR, BSTR luid, BSTR parentLuid,
                                          BSTR mimeType, BSTR, BSTR statusText,
                                          DWORD dataLength, const BYTE* data, DWORD,
                                          DWORD* status) {
  return PhoneChange(luid, parentLuid, mimeType, statusText, dataLength, data, status, false);
}

HRESULT COrbPIMDataStoreSyncML::OnReplaceItem(DWORD, BSTR, BSTR, BSTR luid, BSTR parentLuid,
                                              BSTR mimeType, BSTR, BSTR statusText,
                                              DWORD dataLength, const BYTE* data, DWORD,
                                              DWORD* status) {
  return PhoneChange(luid, parentLuid, mimeType, statusText, dataLength, data, status, true);
}

// --- Slot 4 ---

HRESULT COrbPIMDataStoreSyncML::OnDeleteItem(DWORD, BSTR, BSTR, BSTR luidArg, BSTR, BSTR, DWORD,
                                             DWORD, DWORD* status) {
  std::u16string luid = Text(luidArg), parent;
  if (luid.empty()) {
    if (status != nullptr) *status = kStatusOk;
    return S_OK;
  }
  HRESULT hr = Guard([&] {
    NormaliseLuid(&luid, &parent);
    CAutoLock lock(recordLock_);
    // The phone's delete wins over a client change of the same LUID.
    for (auto it = pending_.begin(); it != pending_.end();) {
      PendingChange& change = **it;
      // Adds are left alone: they have no LUID from the phone until OnMapItem gives them one, so
      // the phone can't be deleting what they stand for.
      const bool waits = change.luid == luid && change.command != kCommandAdd &&
                         change.command != kCommandFolderAdd;
      if (!waits) {
        ++it;
        continue;
      }
      // When the PC wanted the item deleted too, both sides agree and its change succeeds. A
      // waiting replace or move fails, since its target is gone.
      const bool deleteToo =
          change.command == kCommandDelete || change.command == kCommandFolderDelete;
      if (datastore_ != 0 && change.queued) Engine().Withdraw(datastore_, change.ref.itemId);
      CompleteChange(change, nullptr, deleteToo ? S_OK : ORB_E_DELETED_ON_PHONE);
      it = pending_.erase(it);
    }
    const SyncItemRecord* top = FindRecord(luid);
    if (top == nullptr) return;
    const bool folder = (top->flags & kItemFolder) != 0;
    // Worked out now, because RemoveDeleted takes away both the record and the folder entries. A
    // folder is named by its own path, an item by that of the folder it is in.
    const std::u16string path = folder ? FolderPathOf(luid) : FolderPathOf(top->parentLuid);
    RemoveDeleted(luid, folder, path);
  });
  {
    CAutoLock lock(recordLock_);
    NoteFailure(hr);
  }
  Progress(2);
  return S_OK;
}

// --- Slot 6 ---

HRESULT COrbPIMDataStoreSyncML::OnAcknowledge(DWORD, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, DWORD,
                                              const BYTE*, DWORD* status) {
  if (status != nullptr) *status = kStatusOk;
  Progress(2);
  return S_OK;
}

// --- Slot 7 ---

HRESULT COrbPIMDataStoreSyncML::OnMoveItem(DWORD, BSTR, BSTR, BSTR luidArg, BSTR newParentArg,
                                           BSTR, BSTR, DWORD, const BYTE*, DWORD* status) {
  std::u16string luid = Text(luidArg), newParent = Text(newParentArg);
  if (luid.empty()) {
    if (status != nullptr) *status = kStatusOk;
    return S_OK;
  }
  HRESULT result = S_OK;
  HRESULT hr = Guard([&] {
    std::u16string ownParent;
    NormaliseLuid(&luid, &ownParent);
    // The explicit new parent wins. Without it the one carried in the LUID is used: in a folder
    // store "F1/7" moves item "7" to "F1".
    if (newParent.empty()) newParent = ownParent;
    CAutoLock lock(recordLock_);
    SyncItemRecord* record = FindRecord(luid);
    if (record == nullptr) {
      result = ORB_E_FOLDER_NOT_FOUND;
      return;
    }
    // The phone's move wins over the PC's waiting change, which is withdrawn if queued and ended
    // with an error. The record pointer stays good, since completing a change only touches flags.
    if (record->flags & kItemClientChangePending) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if ((*it)->luid != luid) continue;
        if (datastore_ != 0 && (*it)->queued) Engine().Withdraw(datastore_, (*it)->ref.itemId);
        CompleteChange(**it, nullptr, ORB_E_COMMAND_PENDING);
        pending_.erase(it);
        break;
      }
      record->flags &= ~kItemClientChangePending;
    }
    if (record->flags & kItemFolder) {
      const std::u16string oldPath = FolderPathOf(luid);
      std::u16string name;
      {
        CAutoLock folders(FolderLock());
        auto& list = storeInfo_.folders;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const SyncFolderInfo& f) { return f.luid == luid; });
        // Looked up before the record is touched, so a folder missing from the list leaves the
        // record's parent as it was.
        if (it == list.end()) {
          result = ORB_E_FOLDER_NOT_FOUND;
          return;
        }
        it->parentLuid = newParent;
        name = it->name;
      }
      record->parentLuid = newParent;
      if (hasCache_) PostFolderText(luid.c_str(), newParent.c_str(), name.c_str());
      // The second path is read after the entry was changed and so gives the new place; oldPath
      // had to be read before. The folder lock is released by now.
      Notify(kNotifyFolderMoved, kFolderFlags, luid, oldPath, FolderPathOf(luid));
    } else {
      const std::u16string oldPath = FolderPathOf(record->parentLuid);
      record->parentLuid = newParent;
      PostItemToCache(*record);
      Notify(kNotifyMoved, kNotifyFlagsItem, luid, oldPath, FolderPathOf(newParent));
    }
  });
  {
    CAutoLock lock(recordLock_);
    NoteFailure(hr);
  }
  if (status != nullptr) *status = kStatusOk;
  Progress(2);
  return FAILED(hr) ? hr : result;
}

// --- Slots 8, 12, 13, 14: the phone's answers to the PC's changes ---

HRESULT COrbPIMDataStoreSyncML::OnItemStatus(DWORD itemId, DWORD status) {
  // Success is left to the answers that say what was done: OnMapItem for adds, and the delete,
  // replace and move statuses. Ending the change here would leave them nothing to find.
  if (status < 400) return S_OK;
  return Guard([&] {
    CAutoLock lock(recordLock_);
    std::unique_ptr<PendingChange> change = TakePending(itemId);
    if (change) CompleteChange(*change, nullptr, MapAnswer(status, 400));
  });
}

// Applies the PC's change to the local records only once the phone has accepted it. A refused
// change is completed with its error and the records stay as they were. An id no longer in the
// list, such as one OnItemStatus has ended, is ignored.
HRESULT COrbPIMDataStoreSyncML::AnswerStatus(DWORD itemId, DWORD status, DWORD command) {
  HRESULT hr = Guard([&] {
    CAutoLock lock(recordLock_);
    std::unique_ptr<PendingChange> change = TakePending(itemId);
    if (!change) return;
    HRESULT answer = S_OK;
    if (command == kCommandDelete) {
      // 404 and 410 mean the phone no longer has the item, which is what the delete wanted. Status
      // 500 counts as done only for notes on the models NotesDelete500IsSuccess names.
      const bool done = status < 400 || status == 404 || status == 410 ||
                        (storeId_ == kStoreNotes && status == 500 &&
                         NotesDelete500IsSuccess(Model()));
      answer = done ? S_OK : ORB_E_PHONE_REJECTED;
    } else {
      answer = MapAnswer(status, 300);
    }
    if (FAILED(answer)) {
      CompleteChange(*change, nullptr, answer);
      return;
    }
    const std::u16string luid = change->luid;
    SyncItemRecord* record = FindRecord(luid);
    if (command == kCommandDelete) {
      // Without a record the kind is taken from the command that was sent, so a folder known only
      // to the folder list is still removed as one.
      const bool folder = record != nullptr ? (record->flags & kItemFolder) != 0
                                            : IsFolderCommand(change->command);
      const std::u16string path =
          folder ? FolderPathOf(luid) : (record ? FolderPathOf(record->parentLuid) : u"");
      RemoveDeleted(luid, folder, path);
    } else if (command == kCommandReplace) {
      if (storeInfo_.mms12 && change->data.size() == 1 && record != nullptr &&
          !record->data.empty()) {
        // A status change carries the read flag alone: the message stays.
        record->data[0] = change->data[0];
        PostItemToCache(*record);
        Notify(kNotifyReplaced, kNotifyFlagsItem, luid, u"", FolderPathOf(record->parentLuid));
      } else {
        // A change that names no parent keeps the item in its present folder. This is copied
        // before EraseRecords, which destroys the record it is read from.
        const std::u16string parent =
            record != nullptr && change->parentLuid.empty() ? record->parentLuid
                                                            : change->parentLuid;
        EraseRecords(luid);
        ApplyItem(luid, parent, change->mimeType, change->status, change->data, true);
      }
    } else if (record != nullptr) {  // a move
      const bool folder = (record->flags & kItemFolder) != 0;
      const std::u16string oldPath = folder ? FolderPathOf(luid) : FolderPathOf(record->parentLuid);
      record->parentLuid = change->parentLuid;
      if (folder) {
        std::u16string name;
        {
          CAutoLock folders(FolderLock());
          for (SyncFolderInfo& f : storeInfo_.folders) {
            if (f.luid != luid) continue;
            f.parentLuid = change->parentLuid;
            name = f.name;
          }
        }
        if (hasCache_) PostFolderText(luid.c_str(), change->parentLuid.c_str(), name.c_str());
        Notify(kNotifyFolderMoved, kFolderFlags, luid, oldPath, FolderPathOf(luid));
      } else {
        PostItemToCache(*record);
        Notify(kNotifyMoved, kNotifyFlagsItem, luid, oldPath, FolderPathOf(change->parentLuid));
      }
    }
    CompleteChange(*change, &luid, S_OK);
  });
  Progress(3);
  return hr;
}

HRESULT COrbPIMDataStoreSyncML::OnDeleteStatus(DWORD itemId, DWORD status) {
  return AnswerStatus(itemId, status, kCommandDelete);
}

HRESULT COrbPIMDataStoreSyncML::OnReplaceStatus(DWORD itemId, DWORD status) {
  return AnswerStatus(itemId, status, kCommandReplace);
}

HRESULT COrbPIMDataStoreSyncML::OnMoveStatus(DWORD itemId, DWORD status) {
  return AnswerStatus(itemId, status, kCommandMove);
}

// --- Slot 9 ---

HRESULT COrbPIMDataStoreSyncML::OnMapItem(DWORD, BSTR phoneLuidArg, BSTR pcLuidArg) {
  return Guard([&]() -> HRESULT {
    std::u16string phoneLuid = Text(phoneLuidArg), phoneParent;
    std::u16string pcLuid = Text(pcLuidArg), pcParent;
    NormaliseLuid(&phoneLuid, &phoneParent);
    NormaliseLuid(&pcLuid, &pcParent);
    CAutoLock lock(recordLock_);
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) {
      // The temporary LUID is compared with the split form of the PC's LUID, the engine's LUID
      // with the argument as it came. Changes with no temporary LUID are skipped, so an empty
      // argument can't match them.
      return !p->tempLuid.empty() &&
             (p->tempLuid == pcLuid || p->engineLuid == platform::ViewOf(pcLuidArg));
    });
    if (it == pending_.end()) return S_OK;
    PendingChange& change = **it;
    // This error and the one below return before anything is changed, so the PC's change stays in
    // the list until it is ended elsewhere.
    if (phoneLuid.empty()) return ORB_E_UNMAPPED_RESULT;
    if (FindRecord(phoneLuid) != nullptr) {
      if (level_ == 15 && storeId_ == kStoreContacts) return ORB_E_MAP_LUID_KNOWN;
    }
    const bool replaced =
        EraseRecords(phoneLuid) != 0;
    // Set before completion, because CompleteChange looks the record up by this LUID.
    change.luid = phoneLuid;
    // The parent the phone names in its LUID wins over the one the PC asked for, so the record
    // shows where the item really went.
    const std::u16string parent = phoneParent.empty() ? change.parentLuid : phoneParent;
    std::vector<BYTE> data = change.data;
    if (storeId_ == kStoreSms && level_ >= 15 && level_ <= 19) {
      data = PhoneData(change.data.data(), static_cast<DWORD>(change.data.size()));
    }
    ApplyItem(phoneLuid, parent, change.mimeType, change.status, std::move(data), replaced);
    std::unique_ptr<PendingChange> done = std::move(*it);
    pending_.erase(it);
    // The children wait for this folder's LUID; they go out now.
    std::vector<std::unique_ptr<PendingChange>> children = std::move(done->children);
    done->children.clear();
    CompleteChange(*done, &phoneLuid, S_OK);
    done->children = std::move(children);
    SendHeldBackChildren(*done);
    return S_OK;
  });
}

// --- Slots 10, 11, 15 ---

HRESULT COrbPIMDataStoreSyncML::OnMessageStatus(DWORD, DWORD) {
  Progress(3);
  return S_OK;
}

HRESULT COrbPIMDataStoreSyncML::OnSessionStatistics(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                                    DWORD) {
  Progress(3);
  return S_OK;
}

HRESULT COrbPIMDataStoreSyncML::GetDevInfo(BSTR* devInfo) {
  if (devInfo == nullptr) return ORB_E_POINTER;
  *devInfo = nullptr;
  return Guard([&] {
    if (devInfo_.empty()) Raise(ORB_E_UNEXPECTED);
    // The copy is made before the flag is cleared, so if it fails the reset stays due for the next
    // call. The caller's pointer, set to null above, receives the string only after the cache
    // reset has been posted.
    platform::Bstr copy(devInfo_);
    bool reset = false;
    {
      CAutoLock lock(recordLock_);
      // Read and cleared under one lock, so the reset that OnSyncType asked for is posted once,
      // however often the device information is fetched.
      reset = sessionStarted_;
      sessionStarted_ = false;
    }
    if (reset && hasCache_) PostReset(false);
    *devInfo = copy.Detach();
  });
}

}  // namespace orbpim
