// Preparing a synchronisation: the datastore session, the client's changes read from their
// data items and handed to the engine, and the changes held back until the phone has mapped
// the folder they go into.
#include <algorithm>

#include "OrbPIMAccess.h"
#include "access/store_ids.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/text.h"
#include "platform/heap.h"
#include "store/store_classes.h"
#include "syncml/devinf.h"
#include "syncml/syncml_store.h"

namespace orbpim {
namespace {

// Length of a stamp such as 20240131T235959Z: eight date digits, a T, six time digits and a Z.
constexpr std::size_t kTimeStampBytes = 16;

bool IsAdd(DWORD command) { return command == kCommandAdd || command == kCommandFolderAdd; }

// The path of the folder a change goes into: for a folder add the path without its last
// name, for anything else the change's own folder path.
std::u16string ParentPathOf(const PendingChange& change) {
  if (change.command != kCommandFolderAdd) return change.folderPath;
  // For a folder add "A\B\C" gives "A\B". A path without a backslash gives an empty string, which
  // stands for the top level.
  const std::size_t cut = change.folderPath.rfind(u'\\');
  return cut == std::u16string::npos ? std::u16string() : change.folderPath.substr(0, cut);
}

// Frees what GetChange handed over.
struct ChangeTexts {
  // The strings free themselves, while the data block is a raw process heap block and needs the
  // destructor. Holding them together covers the paths out of TakeClientItem, raised errors
  // included.
  platform::Bstr luid, folderPath, parent, status;
  DWORD length = 0;
  BYTE* data = nullptr;
  ~ChangeTexts() {
    if (data != nullptr) HeapFree(GetProcessHeap(), 0, data);
  }
};

}  // namespace

// Holds storeLock_ for the whole preparation and turns a raised error into a result code. After a
// failure no pending change, no engine datastore and no session number is left, so the caller has
// nothing to undo.
HRESULT COrbPIMDataStoreSyncML::PrepareSynchronisation(DWORD engineSession, VARIANT* items,
                                                       DWORD mode, SyncMLRunValues& out) {
  if (items == nullptr) return ORB_E_POINTER;
  CAutoLock lock(storeLock_);
  HRESULT hr = Guard([&] { PrepareLocked(engineSession, items, mode, out); });
  if (FAILED(hr)) {
    CAutoLock records(recordLock_);
    DropPending();
    // The release runs in its own Guard and its result is dropped, so the caller gets the error
    // that made the preparation fail and not one from the clean-up.
    if (datastore_ != 0) Guard([&] { Engine().Release(datastore_); });
    datastore_ = 0;
    out.datastoreSession = 0;
  }
  return hr;
}

void COrbPIMDataStoreSyncML::PrepareLocked(DWORD engineSession, VARIANT* items, DWORD mode,
                                           SyncMLRunValues& out) {
  {
    // The old state goes before the engine is called. If OpenDatastore then fails, datastore_ is 0
    // and the clean-up in PrepareSynchronisation does not release a handle left from an earlier
    // run.
    CAutoLock records(recordLock_);
    lastResult_ = S_OK;
    sessionStarted_ = true;
    cancelled_ = false;
    DropPending();
    datastore_ = 0;
    // Mode 2 forces a slow sync by overwriting the stored status, which is reported as
    // lastSessionStatus at the end.
    if (mode == 2) anchor_.status = kSessionNeedsSlowSync;
  }
  // The handle goes into a local first, so datastore_ is set only after the open succeeded, and
  // recordLock_ is not held by this method during the engine call.
  DWORD datastore = 0;
  Check(Engine().OpenDatastore(engineSession, versionCode_, serverId_.c_str(), database_.c_str(),
                               displayName_.c_str(), contentType_.c_str(), sourceRef_.c_str(),
                               &datastore));
  {
    CAutoLock records(recordLock_);
    datastore_ = datastore;
  }

  std::vector<std::unique_ptr<PendingChange>> heldBack;
  // Anything but a one-dimensional array of IUnknown counts as "no client changes" and is not an
  // error.
  if (items->vt == (VT_ARRAY | VT_UNKNOWN) && items->parray != nullptr &&
      SafeArrayGetDim(items->parray) == 1) {
    LONG lower = 0, upper = -1;
    Check(SafeArrayGetLBound(items->parray, 1, &lower));
    Check(SafeArrayGetUBound(items->parray, 1, &upper));
    // Both bounds are inclusive. An empty array has an upper bound one below the lower, so the
    // loop does not run.
    for (LONG i = lower; i <= upper; ++i) {
      IUnknown* element = nullptr;
      if (FAILED(SafeArrayGetElement(items->parray, &i, &element))) Raise(ORB_E_POINTER);
      platform::ComPtr<IUnknown> held;
      // SafeArrayGetElement returns the interface with a reference added. Attach takes over that
      // reference without adding another, and it is released at the end of the round.
      held.Attach(element);
      TakeClientItem(held.get(), &heldBack);
    }
  }

  // Children whose folder is a pending folder add join it; the rest are dropped.
  {
    CAutoLock records(recordLock_);
    // One pass is not always enough. With "A" pending and a message for "A\B" held back ahead of
    // the folder add "A\B", the first pass places only the folder and the second finds it for the
    // message. A pass that places nothing ends the loop early.
    for (int pass = 0; pass < kChildAttachPasses && !heldBack.empty(); ++pass) {
      bool attached = false;
      for (auto it = heldBack.begin(); it != heldBack.end();) {
        // The search also looks into the children of pending folders, so a change can join a
        // folder that is itself still waiting.
        PendingChange* parent = FindPendingFolderAdd(pending_, ParentPathOf(**it));
        if (parent != nullptr && !IsSyncML12(versionCode_)) {
          // Its folder was queued after it: it goes behind the folder, under its temporary LUID.
          std::unique_ptr<PendingChange> child = std::move(*it);
          it = heldBack.erase(it);
          attached = true;
          child->parentLuid = parent->tempLuid;
          // The child has left heldBack by now, so a failure has to be reported here; the final
          // loop would no longer see it.
          const HRESULT queued = QueueWithEngine(*child, false);
          if (FAILED(queued)) {
            CompleteChange(*child, nullptr, queued);
            continue;
          }
          pending_.push_back(std::move(child));
          continue;
        }
        if (parent == nullptr && !IsSyncML12(versionCode_)) {
          ++it;
          continue;
        }
        // Under SyncML 1.2 the folder may itself be held back. The child then hangs below it and
        // moves along when that folder is attached to its own parent.
        if (parent == nullptr) {
          for (auto& other : heldBack) {
            if (other.get() == it->get() || other->command != kCommandFolderAdd) continue;
            if (other->folderPath == ParentPathOf(**it)) parent = other.get();
          }
        }
        if (parent == nullptr || parent == it->get()) {
          ++it;
          continue;
        }
        // The push goes into the parent's list and the erase into heldBack, so the iterator
        // returned by erase is valid. The parent pointer survives too, because the lists own their
        // entries through unique_ptr and moving an entry leaves the object where it is.
        parent->children.push_back(std::move(*it));
        it = heldBack.erase(it);
        attached = true;
      }
      if (!attached) break;
    }
    // What is left found no folder. TakeClientItem has set ORB_E_COMMAND_PENDING as the result of
    // those held back under SyncML 1.2.
    for (auto& child : heldBack) CompleteChange(*child, nullptr, child->presetResult);
  }

  // Listening starts once the changes are queued, and outside recordLock_. A negative return is an
  // HRESULT; raising it leads to the clean-up in PrepareSynchronisation.
  const LONG listening = StartListeningCmdNotify(engineSession);
  if (listening < 0) Raise(static_cast<HRESULT>(listening));
  CAutoLock records(recordLock_);
  out.storeFilePath = storeFilePath_;
  // A status of 0 means that none is stored, and it is reported as a needed slow sync.
  out.lastSessionStatus = anchor_.status != 0 ? anchor_.status : kSessionNeedsSlowSync;
  out.lastAnchor = AnchorText(anchor_.anchorA);
  out.lastAnchorAgain = out.lastAnchor;
  out.sessionCounter = anchor_.sessionCounter;
  out.datastoreSession = datastore_;
  const std::u16string type = NotificationType();
  if (!type.empty()) out.contentType = type;
}

// Depth first: an entry is compared before its children. Paths must match exactly, and the list
// keeps ownership of the entry returned.
PendingChange* COrbPIMDataStoreSyncML::FindPendingFolderAdd(
    std::vector<std::unique_ptr<PendingChange>>& list, std::u16string_view folderPath) {
  for (auto& p : list) {
    if (p->command == kCommandFolderAdd && p->folderPath == folderPath) return p.get();
    if (PendingChange* below = FindPendingFolderAdd(p->children, folderPath)) return below;
  }
  return nullptr;
}

bool COrbPIMDataStoreSyncML::FolderAddPending(std::u16string_view folderPath) {
  return FindPendingFolderAdd(pending_, folderPath) != nullptr;
}

// Turns one data item into a PendingChange, which ends in pending_, in heldBack, or answered at
// once through SetResult. Only a null element or one without the internal interface raises and so
// stops the whole preparation; an engine error stays with its item.
void COrbPIMDataStoreSyncML::TakeClientItem(
    IUnknown* unknown, std::vector<std::unique_ptr<PendingChange>>* heldBack) {
  if (unknown == nullptr) Raise(ORB_E_POINTER);
  platform::ComPtr<IOrbPIMDataItemInternal> item;
  // The reference lands in `item` when the statement ends.
  const HRESULT found = unknown->QueryInterface(IID_IOrbPIMDataItemInternal, item.put_void());
  if (FAILED(found) || !item)
    Raise(ORB_E_POINTER);
  DWORD command = 0;
  ChangeTexts texts;
  // An item without a staged change is told so by GetChange itself and is left out.
  if (FAILED(item->GetChange(&command, texts.luid.put(), texts.folderPath.put(),
                             texts.parent.put(), texts.status.put(), &texts.length,
                             &texts.data))) {
    return;
  }
  auto change = std::make_unique<PendingChange>();
  change->command = command;
  change->luid = std::u16string(texts.luid.str());
  change->folderPath = std::u16string(texts.folderPath.str());
  change->parentLuid = std::u16string(texts.parent.str());
  change->status = std::u16string(texts.status.str());
  if (texts.data != nullptr) change->data.assign(texts.data, texts.data + texts.length);
  change->item = std::move(item);
  // Needs the command, the parent LUID and the data in place, as it decides by all three. It must
  // also run before queueing, which passes the bytes on as they are.
  PrepareClientData(*change);
  change->mimeType = command == kCommandFolderAdd || command == kCommandFolderReplace
                         ? std::u16string(kFolderContentType)
                         : contentType_;

  CAutoLock records(recordLock_);
  bool waitMoreData = false;
  if (IsAdd(command)) {
    // An add has no LUID from the phone yet, so the one the item brought is replaced by a
    // temporary one.
    change->tempLuid = NextTemporaryLuid();
    change->luid = change->tempLuid;
    if (IsFolderStore() && IsSyncML12(versionCode_) && change->parentLuid == kParentCreatedInBatch) {
      std::u16string parentLuid;
      HRESULT found = ORB_E_FOLDER_NOT_FOUND;
      // Only a folder add looks its parent up. A plain add keeps the "not found" preset above and
      // is therefore held back until its folder is mapped.
      if (command == kCommandFolderAdd) {
        CAutoLock folders(FolderLock());
        found = LUIDFromFolderPath(storeInfo_, ParentPathOf(*change), &parentLuid);
      }
      if (FAILED(found)) {
        change->presetResult = ORB_E_COMMAND_PENDING;
        heldBack->push_back(std::move(change));
        return;
      }
      // A second add of the same folder is answered with the successful lookup result and not
      // queued, so the phone gets the folder once.
      if (FolderAddPending(change->folderPath)) {
        change->item->SetResult(nullptr, found);
        return;
      }
      change->parentLuid = parentLuid;
      waitMoreData = true;
    } else if (IsFolderStore() && change->parentLuid == kParentCreatedInBatch) {
      // Below 1.2 the phone keeps the LUID the client sends: a folder this batch creates is
      // known by its temporary LUID at once, so what it holds follows in the same package.
      std::u16string parentLuid;
      HRESULT found;
      {
        // The folder lock is taken inside recordLock_ and only for the lookup. Code that needs
        // both must keep this order or risk a deadlock.
        CAutoLock folders(FolderLock());
        found = LUIDFromFolderPath(storeInfo_, ParentPathOf(*change), &parentLuid);
      }
      if (FAILED(found)) {
        // Finds only folders queued earlier in the array. If the folder comes later, the change is
        // held back and PrepareLocked attaches it after all items are read.
        const PendingChange* folder = FindPendingFolderAdd(pending_, ParentPathOf(*change));
        if (folder == nullptr) {
          heldBack->push_back(std::move(change));
          return;
        }
        parentLuid = folder->tempLuid;
      }
      if (command == kCommandFolderAdd && FolderAddPending(change->folderPath)) {
        change->item->SetResult(nullptr, S_OK);
        return;
      }
      change->parentLuid = parentLuid;
    }
  } else if (command == kCommandDelete || command == kCommandFolderDelete ||
             command == kCommandReplace || command == kCommandFolderReplace ||
             command == kCommandMove || command == kCommandFolderMove) {
    // The flag is set before queueing and taken off again if the engine refuses the change. A LUID
    // without a record is accepted and simply has no flag.
    if (SyncItemRecord* record = FindRecord(change->luid))
      record->flags |= kItemClientChangePending;
  }
  HRESULT hr = QueueWithEngine(*change, waitMoreData);
  if (FAILED(hr)) {
    if (SyncItemRecord* record = FindRecord(change->luid))
      record->flags &= ~kItemClientChangePending;
    change->item->SetResult(nullptr, hr);
    return;
  }
  // Only a change the engine accepted gets here, so a refused one is not answered a second time.
  pending_.push_back(std::move(change));
}

// Builds the names as the engine wants them. Below 1.2 in a folder store, parent "4097" and LUID
// "12" give "4097/12", and parent "./4097/" gives "./4097/12"; an empty parent leaves a plain
// "12".
void COrbPIMDataStoreSyncML::EngineNames(const PendingChange& change, std::u16string* luid,
                                         std::u16string* parent) const {
  if (IsFolderStore() && IsSyncML12(versionCode_)) {
    *luid = change.luid;
    *parent = change.parentLuid;
  } else if (IsFolderStore()) {
    // No parent element before 1.2: the LUID carries its folder's, which NormaliseLuid reads
    // back by the last "/". A folder LUID that is a path ("./4097/4098/") already ends in it.
    const std::u16string& folder = change.parentLuid;
    *luid = folder.empty() || folder.back() == u'/' ? folder + change.luid
                                                    : folder + u"/" + change.luid;
    parent->clear();
  } else {
    *luid = change.luid;
    parent->clear();
  }
}

// Sends one change by its command and records the outcome in queued. A command outside the switch
// reaches no engine call and returns ORB_E_NO_COMMAND_EXECUTED. The caller puts the change into
// pending_ itself.
HRESULT COrbPIMDataStoreSyncML::QueueWithEngine(PendingChange& change, bool waitMoreData) {
  std::u16string luid, parent;
  EngineNames(change, &luid, &parent);
  change.engineLuid = luid;
  // Empty texts and empty data are passed as null, so the engine can tell "absent" from a value.
  const char16_t* parentArg = parent.empty() ? nullptr : parent.c_str();
  const char16_t* statusArg = change.status.empty() ? nullptr : change.status.c_str();
  const BYTE* data = change.data.empty() ? nullptr : change.data.data();
  const DWORD length = static_cast<DWORD>(change.data.size());
  HRESULT hr = ORB_E_NO_COMMAND_EXECUTED;
  switch (change.command) {
    case kCommandAdd:
    case kCommandFolderAdd:
      hr = Engine().QueueAdd(datastore_, luid.c_str(), parentArg, change.mimeType.c_str(),
                             waitMoreData ? kSyncEngineWaitMoreData : nullptr, statusArg, data,
                             length, &change.ref);
      break;
    case kCommandDelete:
    case kCommandFolderDelete:
      hr = Engine().QueueDelete(datastore_, luid.c_str(), change.mimeType.c_str(), &change.ref);
      break;
    case kCommandReplace:
    case kCommandFolderReplace:
      hr = Engine().QueueReplace(datastore_, luid.c_str(), parentArg, change.mimeType.c_str(),
                                 statusArg, data, length, &change.ref);
      break;
    case kCommandMove:
    case kCommandFolderMove:
      // The target folder travels as the move's new parent, whatever the SyncML version.
      hr = Engine().QueueMove(datastore_, IsFolderStore() && IsSyncML12(versionCode_)
                                              ? change.luid.c_str()
                                              : luid.c_str(),
                              change.parentLuid.c_str(), change.mimeType.c_str(), statusArg,
                              &change.ref);
      break;
    default:
      break;
  }
  change.queued = SUCCEEDED(hr);
  return hr;
}

void COrbPIMDataStoreSyncML::SendHeldBackChildren(PendingChange& folder) {
  // The children leave the folder before the loop. FolderAddPending also searches the children of
  // pending folders, so a child folder still listed there would find itself and be dropped as a
  // duplicate.
  std::vector<std::unique_ptr<PendingChange>> children = std::move(folder.children);
  folder.children.clear();
  for (auto& child : children) {
    if (child->command == kCommandFolderAdd && FolderAddPending(child->folderPath)) {
      if (child->item) child->item->SetResult(nullptr, S_OK);
      continue;
    }
    child->tempLuid = NextTemporaryLuid();
    child->luid = child->tempLuid;
    // Reads folder.luid as it is now. TakeClientItem set it to the temporary LUID, so the phone's
    // own must be in place before this call.
    child->parentLuid = folder.luid;
    // More data is announced only for a folder with children of its own, which wait in turn until
    // that folder is mapped.
    const bool waitMoreData = child->command == kCommandFolderAdd && !child->children.empty();
    HRESULT hr = QueueWithEngine(*child, waitMoreData);
    if (FAILED(hr)) {
      CompleteChange(*child, nullptr, hr);
      continue;
    }
    child->presetResult = ORB_E_COMMAND_PENDING;
    pending_.push_back(std::move(child));
  }
}

void COrbPIMDataStoreSyncML::PrepareClientData(PendingChange& change) const {
  const bool content = change.command == kCommandAdd || change.command == kCommandReplace;
  if (!content) return;
  std::vector<BYTE>& data = change.data;
  if (storeId_ == kStoreSms && level_ >= 15 && level_ <= 19) {
    // These phones read their text messages as UTF-8.
    std::u16string wide(data.size() / 2, u'\0');
    // Joins little-endian byte pairs: 41 00 becomes "A". An odd last byte is ignored, since the
    // size was halved.
    for (std::size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    std::string utf8 = platform::TryUtf16ToUtf8(wide).value_or(std::string());
    // UTF-8 longer in bytes than the text is in UTF-16 units means that there is a character
    // outside ASCII.
    if (level_ == 16 && change.command == kCommandAdd && change.parentLuid == kOutboxLuid &&
        utf8.size() > wide.size()) {
      // Taken before the byte order mark goes in, so the mark does not count. One "é" is 1 unit
      // and 2 bytes: (2 - 1) * 2 + 100 = 102 line feeds.
      const std::size_t padding = (utf8.size() - wide.size()) * 2 + 100;
      utf8.insert(0, "\xEF\xBB\xBF");
      utf8.append(padding, '\n');
    }
    // Removes at most two closing NUL characters. A padded text ends in a line feed and is left as
    // it is.
    for (int i = 0; i < 2 && !utf8.empty() && utf8.back() == '\0'; ++i) utf8.pop_back();
    data.assign(utf8.begin(), utf8.end());
  } else if (storeId_ == kStoreMms && level_ > 20) {
    // The phone stamps its messages itself: a time stamp from the PC is taken out.
    const std::size_t p = storeInfo_.mms12 ? 1 : 0;
    // The size test keeps the reads up to s[15] inside the data, and a message made up of nothing
    // but a stamp stays whole.
    if (data.size() > p + kTimeStampBytes) {
      const BYTE* s = data.data() + p;
      // A test of the form only: first digit of the year, first digit of the month, the T and the
      // Z. The other positions are not looked at.
      const bool stamp = (s[0] == '1' || s[0] == '2') && (s[4] == '0' || s[4] == '1') &&
                         s[8] == 'T' && s[15] == 'Z';
      // With mms12 set the byte ahead of the stamp is kept and only the 16 after it go.
      if (stamp) data.erase(data.begin() + p, data.begin() + p + kTimeStampBytes);
    }
  }
}

}  // namespace orbpim
