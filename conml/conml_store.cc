// The ConML store: opening, the client-facing operations and the queues of client changes.
// The command callbacks of the sync session are in conml_callbacks.cc.
#include "conml/conml_store.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <utility>

#include "OrbPIMAccess.h"
#include "access/store_ids.h"
#include "media/device_metadata.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/text.h"
#include "store/data_store_handler.h"
#include "store/text_crc.h"

namespace orbpim {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kContextForOldContacts = 1234;
// A contacts store-format file last written in this window came from phone software whose
// format must be fetched again.
constexpr LONGLONG kStaleFormatFrom = 0x01CA8A53D55C6001LL;
// Both ends count as inside the window, in the units that FileTimeOf returns.
constexpr LONGLONG kStaleFormatTo = 0x01CAAF429432309FLL;

constexpr COrbPIMDataStoreConnML::StoreRow kStoreRows[] = {
    {kStoreContacts, "text/x-vcard", u"C:Contacts.cdb", u"MOSA_Contacts1", 0x101F6DDD,
     0x80000000, 0x7, false},
    {kStoreCalendar, "text/x-vcalendar", u"Calendar", u"MOSA_Calendar", 0x101F6DDE,
     0x80000000, 0x7, false},
    {kStoreNotes, "text/plain", u"c:Notepad.dat", u"MOSA_Notes", 0x101F8612, 0x80000000, 0x7,
     false},
    {kStoreSms, "text/x-vMessage", u"SmsSyncLocalDb", u"MOSA_sms", 0x10206B5C, 0x80000000,
     0x70007, true},
    {kStoreMms, "application/vnd.wap.mms-message", u"MmsSyncLocalDbV2", u"MOSA_mms",
     0x101FB0E9, 0x80000000, 0x7000F, true},
    {kStoreBookmarks, "text/x-vbookmark", u"bookmarks", u"MOSA_Bookmarks", 0x102751BA,
     0xFFFFFFFF, 0xF000F, true},
    {kStoreEmail, "application/vnd.omads-email+xml", u"Email", u"MOSA_Email", 0x101F99DF,
     0xFFFFFFFF, 0xF000F, true},
    {kStoreContactGroups, "text/x-vCard", u"Gallery", u"MOSA_Groups", 0x101FF972,
     0xFFFFFFFF, 0x7, false},
    {kStoreLandmarks, "application/vnd.kelto.landmarkcollection+xml", u"Landmark",
     u"MOSA_Landmarks", 0x2001A932, 0, 0x7, false},
    {kStoreFilesAndMedia, "audio/x-mpegurl", u"mediads", u"MOSA_FilesSync1", 0x2001A9A1, 0xFFFFFFFF,
     0x7, true},
};

// luid is the id written in decimal, so the two must change together: 0x1002 is "4098". The id
// ends up in word1 of SyncFolderInfo, and the masks in its command fields.
struct PredefinedFolder {
  const char16_t* name;
  const char16_t* luid;
  DWORD id;
  DWORD ownMask;
  DWORD contentMask;
};

constexpr PredefinedFolder kMessageFolders[] = {
    {u"Inbox", u"4098", 0x1002, 7, 7},   {u"Drafts", u"4100", 0x1004, 5, 7},
    {u"Sent", u"4101", 0x1005, 7, 3},    {u"Outbox", u"4099", 0x1003, 7, 3},
    {u"MyFolders", u"4104", 0x1008, 7, 0x10007},
};
constexpr PredefinedFolder kMediaFolders[] = {
    {u"All songs", u"1", 1, 0, 0},
    {u"Playlists", u"2", 2, 0, 7},
    {u"Images", u"10", 10, 0, 0},
    {u"Videos", u"11", 11, 0, 0},
};
// Kept apart from the table because only device levels from 23 up get it.
constexpr PredefinedFolder kAlbumsFolder = {u"Albums", u"3", 3, 0, 7};

// A decimal text as the data item holds it; anything but digits ends the number.
ULONGLONG ParseDecimal(std::u16string_view text) {
  // "12a4" gives 12, while an empty text or one that starts with a letter gives 0, so a caller
  // that must tell 0 from no number has to test the text itself.
  ULONGLONG value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + static_cast<ULONGLONG>(c - u'0');
  }
  return value;
}

// The length comes from the BSTR, not from a terminator, so embedded null characters survive. A
// null BSTR reads as empty text.
std::u16string BstrText(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

fs::path PathOf(const std::u16string& path) { return fs::path(platform::Utf16ToUtf8(path)); }

LONGLONG FileTimeOf(fs::file_time_type time) {
  const auto sys = std::chrono::file_clock::to_sys(time);
  const auto units = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch())
                         .count() / 100;
  // Moves the start of counting from 1970 to 1601, as FILETIME has it, in units of 100 ns. The
  // first second after the 1970 epoch ends at 116444736010000000.
  return units + 116444736000000000LL;
}

}  // namespace

std::u16string COrbPIMDataStoreConnML::Decimal(ULONGLONG value) {
  return platform::Utf8ToUtf16(std::to_string(value));
}

const COrbPIMDataStoreConnML::StoreRow* COrbPIMDataStoreConnML::FindStoreRow(
    DWORD storeType) noexcept {
  // The result points into the constant table and stays valid for the life of the program; null
  // means that the store type is unknown.
  for (const auto& row : kStoreRows) {
    if (row.storeType == storeType) return &row;
  }
  return nullptr;
}

COrbPIMDataStoreConnML::COrbPIMDataStoreConnML(CUserSession& session, ISessionPlatform& platform,
                                               IMediaMetadataCodec* metadata)
    : CMOSADBCommon(session, metadata), session_(session), platform_(platform),
      stateFile_(session) {}

COrbPIMDataStoreConnML::~COrbPIMDataStoreConnML() {
  // The cache's worker must be gone before this object starts to come apart.
  FinalStop();
  // Data items still queued get no result: the client's synchronisation ended long ago.
  CAutoLock lock(stateLock_);
  ClearQueuesLocked();
}

// ---- Opening --------------------------------------------------------------------------

HRESULT COrbPIMDataStoreConnML::Init(DWORD storeType, std::u16string_view deviceId,
                                     COrbPIMDataStoreHandler* owner, DWORD deviceLevel,
                                     DWORD userProcessId) {
  return Guard([&] {
    CAutoLock lock(storeLock_);
    // A store opens once. opened_ is set as the last step, so a failed Init can be tried again.
    if (opened_) Raise(ORB_E_UNEXPECTED);
    InitLocked(storeType, deviceId, deviceLevel, userProcessId);
    Check(FlushAndWait());
    owner_ = owner;
    opened_ = true;
  });
}

void COrbPIMDataStoreConnML::InitLocked(DWORD storeType, std::u16string_view deviceId,
                                        DWORD deviceLevel, DWORD userProcessId) {
  deviceId_ = deviceId;
  deviceLevel_ = deviceLevel;
  storeType_ = storeType;
  // Must follow the assignment of deviceLevel_, which decides on the Albums folder, and come
  // before the file names below, which need localStoreName_.
  BuildStoreInfo(storeType);

  // The phone's folder holds the state file, the store format and the cache.
  std::u16string deviceFolder;
  // Tried first under the current identity, and only on failure again as the user of the given
  // process. The impersonation ends with the inner block, before the result is checked.
  HRESULT hr = session_.GetDeviceDataFolder(&deviceFolder, deviceId_, true);
  if (FAILED(hr)) {
    ImpersonationScope as(session_, userProcessId);
    hr = session_.GetDeviceDataFolder(&deviceFolder, deviceId_, true);
  }
  Check(hr);

  stateFileName_ = localStoreName_ + u".dat";
  LoadState();
  bool contextSet = false;
  // A zero counter marks a state that has not been seeded yet. The seed is made once and saved at
  // once, so later openings find it in the file.
  if (state_->sessionCounter == 0) {
    DWORD context = 0;
    // Contacts at level 22 start from kContextForOldContacts, and at level 23 from 0; for the
    // calendar it is the other way round.
    if ((storeType_ == kStoreContacts && deviceLevel_ < 23) ||
        (storeType_ == kStoreCalendar && deviceLevel_ >= 23)) {
      context = kContextForOldContacts;
    }
    Check(ComputerNameHash(&context, platform_));
    state_->sessionCounter = context;
    if (storeType_ == kStoreContacts) storeFormatWanted_ = true;
    contextSet = true;
    SaveStateLocked();
  }

  storeFormatFile_ = deviceFolder + localStoreName_ + u".xml";
  // contextSet tells the check that a contacts store has already asked for its format, so the
  // file's date no longer matters.
  CheckStoreFormatFile(contextSet);

  // The cache has to be set up and open before LoadCacheFolders can read from it.
  Check(InitStore(storeType_, deviceId_, storeInfo_.mms12, storeInfo_.legacyMessages,
                  userProcessId));
  Check(EnsureOpen(userProcessId));
  LoadCacheFolders();
  // The saved count must match what the cache really holds. If the state says 120 items and the
  // cache yields 118, the two have drifted apart and the next session has to be a slow one.
  if (state_->recordCount != known_.size()) state_->status = kSessionNeedsSlowSync;
}

void COrbPIMDataStoreConnML::BuildStoreInfo(DWORD storeType) {
  const StoreRow* row = FindStoreRow(storeType);
  if (row == nullptr) Raise(ORB_E_NOT_SUPPORTED);
  // Starts from an empty structure, so a repeated Init does not list the predefined folders twice.
  storeInfo_ = SyncStoreInfo{};
  storeInfo_.storeId = storeType;
  storeInfo_.supportedCommands = row->commandMask;
  storeInfo_.folderStore = row->folders;
  storeInfo_.mms12 = storeType == kStoreMms;
  mimeType_ = row->mimeType;
  deviceStoreName_ = row->deviceStoreName;
  localStoreName_ = row->localStoreName;
  dataProviderId_ = row->dataProviderId;
  defaultParent_ = row->defaultParent;

  // extraContent adds command bits that depend on the store type, which lets SMS and MMS share one
  // folder table while only MMS gets the move command.
  auto add = [&](const PredefinedFolder& f, DWORD extraContent) {
    SyncFolderInfo folder;
    folder.name = f.name;
    folder.luid = f.luid;
    folder.word1 = f.id;
    folder.ownCommands = f.ownMask;
    folder.contentCommands = f.contentMask | extraContent;
    storeInfo_.folders.push_back(std::move(folder));
  };
  switch (storeType) {
    case kStoreSms:
    case kStoreMms: {
      const DWORD move = storeType == kStoreMms ? kCommandMove : 0;
      for (const auto& f : kMessageFolders) add(f, move);
      break;
    }
    case kStoreBookmarks:
    case kStoreEmail:
      // A single nameless folder with id 0 stands for the root. LoadCacheFolders skips it among
      // the predefined folders and handles the root separately.
      add({u"", u"", 0, 0, 0x1000F}, 0);
      break;
    case kStoreFilesAndMedia:
      for (const auto& f : kMediaFolders) add(f, 0);
      if (deviceLevel_ >= 23) add(kAlbumsFolder, 0);
      break;
    default:
      break;
  }
}

void COrbPIMDataStoreConnML::LoadState() {
  SyncAnchorState header;
  HRESULT hr = stateFile_.Open(stateFileName_, kFileModeRead, deviceId_);
  if (SUCCEEDED(hr)) hr = stateFile_.GetHeader(&header);
  // Closed whether or not the read worked, because the same file object is opened for writing just
  // below.
  stateFile_.Close();
  if (FAILED(hr)) {
    // No usable state: a fresh one, written at once.
    Check(stateFile_.Open(stateFileName_, kFileModeWrite, deviceId_));
    hr = stateFile_.GetHeader(&header);
    if (SUCCEEDED(hr)) {
      // The fresh state claims no items. If the cache still holds some, the count comparison in
      // InitLocked then asks for a slow sync.
      header.recordCount = 0;
      hr = stateFile_.SetHeader(&header);
    }
    // Closed before either result is checked, so an error does not leave the file open. A header
    // error is reported ahead of a close error.
    const HRESULT closed = stateFile_.Close();
    Check(hr);
    Check(closed);
  }
  state_ = header;
}

void COrbPIMDataStoreConnML::SaveStateLocked() {
  // Nothing is written before LoadState has filled state_.
  if (!state_) return;
  // The count is always taken from known_, so a caller must finish its changes to the map before
  // saving. Once the store is open, the caller holds stateLock_.
  state_->recordCount = static_cast<DWORD>(known_.size());
  HRESULT hr = stateFile_.Open(stateFileName_, kFileModeWrite, deviceId_);
  if (SUCCEEDED(hr)) hr = stateFile_.SetHeader(&*state_);
  const HRESULT closed = stateFile_.Close();
  Check(hr);
  Check(closed);
}

void COrbPIMDataStoreConnML::CheckStoreFormatFile(bool contextWasSet) {
  std::error_code ec;
  const fs::path path = PathOf(storeFormatFile_);
  // The error_code forms keep file system errors from throwing. A file that cannot be examined
  // counts as missing, and its format is requested.
  if (!fs::is_regular_file(path, ec)) {
    storeFormatWanted_ = true;
    return;
  }
  if (storeType_ == kStoreContacts && !contextWasSet) {
    const auto written = fs::last_write_time(path, ec);
    // An unreadable write time leaves the existing file in use.
    if (!ec) {
      const LONGLONG stamp = FileTimeOf(written);
      if (stamp >= kStaleFormatFrom && stamp <= kStaleFormatTo) storeFormatWanted_ = true;
    }
  }
}

SyncFolderInfo COrbPIMDataStoreConnML::MakeFolder(DWORD id, DWORD parent, std::u16string name,
                                                  bool fromPhone) const {
  // luid stays empty here; GetDataItem then uses the decimal id in its place.
  SyncFolderInfo folder;
  folder.name = std::move(name);
  folder.word1 = id;
  folder.word2 = parent;
  const bool noOwnCommands = storeType_ == kStoreBookmarks || storeType_ == kStoreEmail ||
                             storeType_ == kStoreFilesAndMedia || storeType_ == kStoreCalendar;
  folder.ownCommands = noOwnCommands ? 0 : 7;
  folder.contentCommands = fromPhone ? 0xF000F : 0x1000F;
  return folder;
}

void COrbPIMDataStoreConnML::LoadFolderItems(DWORD folderId) {
  std::vector<LONGLONG> uids;
  Check(GetFolderItemUidsLocked(&uids, folderId));
  for (LONGLONG uid : uids) {
    const auto id = static_cast<ULONGLONG>(uid);
    // If a uid turns up in two folders, the folder loaded last wins, since the map holds one entry
    // per uid.
    known_[id] = KnownItem{id, folderId};
  }
}

// Brings the folder list and the cache into line and fills known_. Predefined folders that the
// cache lacks are posted to it, and cached folders that are not predefined are added to
// storeInfo_. Items are loaded only for folders that the cache already had.
void COrbPIMDataStoreConnML::LoadCacheFolders() {
  std::vector<LONGLONG> cached;
  Check(GetAllFolderUids(&cached));
  const std::set<LONGLONG> cachedSet(cached.begin(), cached.end());
  // In an empty cache the root goes in first, because the predefined folders below are posted with
  // parent 0. A cache that has folders but no root gets it at the end, so it is posted once in
  // either case.
  if (cached.empty()) Check(PostFolderText(u"0", u"0", u"\\"));
  bool rootSeen = false;

  std::set<DWORD> predefined;
  for (const auto& folder : storeInfo_.folders) {
    if (folder.word1 == 0) continue;
    predefined.insert(folder.word1);
    if (cachedSet.count(folder.word1) != 0) {
      LoadFolderItems(folder.word1);
    } else {
      Check(PostFolder(folder.word1, 0, folder.name.c_str(), platform::Bstr()));
    }
  }
  for (LONGLONG uid : cached) {
    if (uid == 0) {
      rootSeen = true;
      continue;
    }
    const auto id = static_cast<DWORD>(uid);
    // The items of these were loaded in the loop above.
    if (predefined.count(id) != 0) continue;
    DWORD parent = 0;
    platform::Bstr name;
    SyncFolderInfo folder;
    if (SUCCEEDED(GetFolderInfo(uid, &parent, &name)) && name.get() != nullptr) {
      folder = MakeFolder(id, parent, std::u16string(name.str()), false);
    } else {
      // A folder whose name cannot be read is still listed, so its items count in known_ and the
      // record count can match.
      folder = MakeFolder(id, parent, u"Unknown", false);
      folder.contentCommands = 0x1008;
    }
    storeInfo_.folders.push_back(std::move(folder));
    LoadFolderItems(id);
  }
  // Items filed in the root.
  if (rootSeen) LoadFolderItems(0);
  if (!rootSeen && !cached.empty()) Check(PostFolderText(u"0", u"0", u"\\"));
}

// ---- Queueing client changes ----------------------------------------------------------

CommandQueue& COrbPIMDataStoreConnML::QueueOf(DWORD command) {
  // Item and folder commands of the same kind share a queue. Another code raises, which makes
  // QueueChanges drop the whole batch.
  switch (command) {
    case kCommandDelete:
    case kCommandFolderDelete:
      return deletes_;
    case kCommandAdd:
    case kCommandFolderAdd:
      return creates_;
    case kCommandReplace:
    case kCommandFolderReplace:
      return replaces_;
    case kCommandMove:
    case kCommandFolderMove:
      return moves_;
    default:
      Raise(ORB_E_INVALID_ARGUMENT);
  }
}

void COrbPIMDataStoreConnML::ClearQueuesLocked() {
  // Drops the commands without a result for their data items; ReportResult has to run first where
  // the client is to hear of them.
  creates_.clear();
  replaces_.clear();
  moves_.clear();
  deletes_.clear();
}

HRESULT COrbPIMDataStoreConnML::QueueChanges(VARIANT* items, DWORD options) {
  if (items == nullptr) return ORB_E_POINTER;
  Deferred deferred;
  const HRESULT hr = Guard([&] {
    // storeLock_ comes before stateLock_ wherever both are held; the opposite order could
    // deadlock.
    CAutoLock lock(storeLock_);
    CAutoLock state(stateLock_);
    try {
      // A batch is queued whole or not at all. One bad element clears what was queued before it,
      // and the error goes on to Guard.
      QueueChangesLocked(items, options);
    } catch (...) {
      ClearQueuesLocked();
      throw;
    }
  });
  // Runs after both locks have been released at the end of the lambda.
  Flush(deferred);
  return hr;
}

std::unique_ptr<PendingCommand> COrbPIMDataStoreConnML::ReadChange(IUnknown* unknown) {
  platform::ComPtr<IOrbPIMDataItemInternal> item;
  if (unknown == nullptr) Raise(ORB_E_POINTER);
  const HRESULT queried = unknown->QueryInterface(IID_IOrbPIMDataItemInternal, item.put_void());
  if (FAILED(queried) || !item) Raise(ORB_E_POINTER);
  auto command = std::make_unique<PendingCommand>();
  // Pending is the starting result, so a command that is never carried out reports just that.
  command->result = ORB_E_COMMAND_PENDING;
  command->dataItem = item;
  DWORD code = 0;
  platform::Bstr luid, folderPath, parentText, statusText;
  DWORD length = 0;
  BYTE* data = nullptr;
  Check(item->GetChange(&code, luid.put(), folderPath.put(), parentText.put(), statusText.put(),
                        &length, &data));
  // Takes over the raw buffer straight away, so it is freed if a later step throws. The bytes the
  // command needs are copied out of it below.
  const HeapBlock owned(data);
  command->command = code;
  command->folderPath = folderPath.str();
  if (storeInfo_.folderStore && !parentText.empty()) {
    // The marker text means that the parent folder is being created in the same batch and has no
    // id yet. kParentByPath makes QueueChangesLocked find it through the folder path; other texts
    // are read as a decimal id.
    command->parentId = parentText.str() == kParentCreatedInBatch
                            ? kParentByPath
                            : static_cast<DWORD>(ParseDecimal(parentText.str()));
  }
  if (!luid.empty()) command->itemId = ParseDecimal(luid.str());
  // Folder commands have bits set in the upper word of the code. They carry a folder document,
  // whatever the store's own MIME type is.
  const bool folderCommand = (code & 0xFFFF0000u) != 0;
  command->mimeType = folderCommand ? std::string(kFolderDocumentMimeType) : mimeType_;
  command->mimeVersion = "1.0";
  if (length != 0 && owned) command->data.assign(owned.get(), owned.get() + length);
  return command;
}

namespace {
// The folder path above the last backslash, and for an item add its own folder path.
std::u16string ParentPathOf(const PendingCommand& command) {
  // An item added to "\A\B" has "\A\B" as its parent, while a folder added as "\A\B" has "\A". A
  // path without a backslash has an empty parent.
  if (command.command == kCommandAdd) return command.folderPath;
  const auto cut = command.folderPath.rfind(u'\\');
  return cut == std::u16string::npos ? std::u16string() : command.folderPath.substr(0, cut);
}
}  // namespace

bool COrbPIMDataStoreConnML::HasFolderAdd(const CommandQueue& queue, std::u16string_view path) {
  // Looks only at the top level of the queue, not at children waiting under a folder add, and
  // compares paths exactly.
  for (const auto& [key, queued] : queue) {
    if (queued->command == kCommandFolderAdd && queued->folderPath == path) return true;
  }
  return false;
}

// Hangs the command under the folder add that creates its parent, searching nested children as
// well. On true the queue owns the command; on false the caller still does and can try again.
bool COrbPIMDataStoreConnML::AttachToFolderAdd(CommandQueue& queue,
                                               std::unique_ptr<PendingCommand>& command) {
  const std::u16string parentPath = ParentPathOf(*command);
  for (auto& [key, queued] : queue) {
    if (queued->command != kCommandFolderAdd) continue;
    if (queued->folderPath == parentPath) {
      // One more than the highest key in use, starting at 1, so children keep the order in which
      // they were attached.
      const DWORD childKey = queued->children.empty() ? 1 : queued->children.rbegin()->first + 1;
      queued->children.emplace(childKey, std::move(command));
      return true;
    }
    if (AttachToFolderAdd(queued->children, command)) return true;
  }
  return false;
}

void COrbPIMDataStoreConnML::QueueChangesLocked(VARIANT* items, DWORD options) {
  // Each call replaces the previous batch instead of adding to it.
  ClearQueuesLocked();
  cancelled_ = false;
  if (storeType_ == kStoreFilesAndMedia) {
    deviceStoreName_ = (options & 1) != 0 ? u"mediadsrefresh" : u"mediads";
  }
  if ((options & 2) != 0 && state_) state_->status = kSessionNeedsSlowSync;
  // A VARIANT without an array of objects is accepted as an empty batch. The options above have
  // taken effect by then.
  if (items->vt != (VT_ARRAY | VT_UNKNOWN) || items->parray == nullptr) return;

  SAFEARRAY* array = items->parray;
  LONG lower = 0, upper = -1;
  if (SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(SafeArrayGetUBound(array, 1, &upper))) {
    Raise(ORB_E_POINTER);
  }
  std::vector<std::unique_ptr<PendingCommand>> unresolved;
  // Both bounds are inclusive. An empty array has its upper bound one below its lower, so the loop
  // does not run.
  for (LONG index = lower; index <= upper; ++index) {
    platform::ComPtr<IUnknown> unknown;
    if (FAILED(SafeArrayGetElement(array, &index, unknown.put()))) Raise(ORB_E_POINTER);
    auto command = ReadChange(unknown.get());
    const bool add = command->command == kCommandAdd || command->command == kCommandFolderAdd;
    if (add && storeInfo_.folderStore && command->parentId == kParentByPath) {
      if (command->command == kCommandAdd) {
        // An item whose parent comes from this batch always waits, because the folder add may
        // stand later in the array.
        unresolved.push_back(std::move(command));
        continue;
      }
      DWORD found = 0;
      // A folder whose parent already exists gets the parent's id and can be queued now. Otherwise
      // it waits for the add that creates the parent.
      if (FAILED(IdFromFolderPath(storeInfo_, ParentPathOf(*command), &found))) {
        unresolved.push_back(std::move(command));
        continue;
      }
      command->parentId = found;
      // A second add of the same folder is answered with success and not queued, so the phone is
      // asked to create it once.
      if (HasFolderAdd(creates_, command->folderPath)) {
        command->result = S_OK;
        ReportResult(*command);
        continue;
      }
    }
    QueueOf(command->command).emplace(NextKey(), std::move(command));
  }

  // Order in the array does not matter within the pass limit. With an add of "\A" queued and the
  // item for "\A\B" waiting ahead of folder "\A\B", the first pass attaches the folder and the
  // second finds it for the item.
  for (std::size_t pass = 0; pass < kResolvePasses && !unresolved.empty(); ++pass) {
    std::vector<std::unique_ptr<PendingCommand>> still;
    for (auto& command : unresolved) {
      if (!AttachToFolderAdd(creates_, command)) still.push_back(std::move(command));
    }
    unresolved = std::move(still);
  }
  // These found no parent and go back to the client with their pending result.
  for (auto& command : unresolved) ReportResult(*command);
}

// Releases the commands that waited under a folder add, now that the folder has its id. The caller
// holds stateLock_.
void COrbPIMDataStoreConnML::QueueChildrenLocked(PendingCommand& parent, DWORD folderId,
                                                 Deferred* deferred) {
  // The map is taken out of the parent first, so the loop does not depend on it while the queues
  // change.
  auto children = std::move(parent.children);
  parent.children.clear();
  for (auto& [key, child] : children) {
    child->parentId = folderId;
    // The same rule for duplicates as in QueueChangesLocked, but the result goes through the
    // deferred list instead of being reported here.
    if (child->command == kCommandFolderAdd && HasFolderAdd(creates_, child->folderPath)) {
      child->result = S_OK;
      deferred->finished.push_back(std::move(child));
      continue;
    }
    child->result = ORB_E_COMMAND_PENDING;
    // Only the direct children move to the queues. Their own children stay attached until that
    // folder has an id as well.
    QueueOf(child->command).emplace(NextKey(), std::move(child));
  }
}

void COrbPIMDataStoreConnML::ReportResult(PendingCommand& command) {
  if (command.dataItem) {
    const std::u16string luid = Decimal(command.itemId);
    command.dataItem->SetResult(luid.c_str(), command.result);
    // Letting go of the data item also ensures that a second call cannot report the same command
    // twice.
    command.dataItem.reset();
  }
  for (auto& [key, child] : command.children) {
    // A child that never reached the phone keeps its pending result.
    ReportResult(*child);
  }
  command.children.clear();
}

HRESULT COrbPIMDataStoreConnML::AbortPendingCommands() {
  Deferred deferred;
  const HRESULT hr = Guard([&] {
    CAutoLock lock(storeLock_);
    CAutoLock state(stateLock_);
    for (CommandQueue* queue : {&creates_, &replaces_, &moves_, &deletes_}) {
      // The commands keep the result they have. Moving leaves null pointers in the queue, so it is
      // cleared right after.
      for (auto& [key, command] : *queue) deferred.finished.push_back(std::move(command));
      queue->clear();
    }
  });
  Flush(deferred);
  return hr;
}

// ---- Client-facing reads ----------------------------------------------------------------

SyncFolderInfo* COrbPIMDataStoreConnML::FindFolder(DWORD id) {
  // The pointer goes stale as soon as the folder list grows or is rebuilt, so it must not be kept
  // beyond the lock.
  for (auto& folder : storeInfo_.folders) {
    if (folder.word1 == id) return &folder;
  }
  return nullptr;
}

std::u16string COrbPIMDataStoreConnML::FolderPathOf(DWORD id) {
  std::u16string path;
  // An unknown id gives an empty path, not an error.
  if (FAILED(FolderPathFromId(storeInfo_.folders, id, &path))) path.clear();
  return path;
}

HRESULT COrbPIMDataStoreConnML::GetFolderList(DWORD dwOptions, VARIANT* pvstrFolders) {
  return Guard([&] {
    if (dwOptions != 0 || pvstrFolders == nullptr) Raise(ORB_E_INVALID_ARGUMENT);
    CAutoLock lock(storeLock_);
    CAutoLock state(stateLock_);
    if (!storeInfo_.folderStore) Raise(ORB_E_NOT_SUPPORTED);
    if (storeInfo_.folders.empty()) Raise(ORB_E_LISTING_EMPTY);
    // Taken last, after the store and state locks; keep that order.
    CAutoLock folders(CFolderIdHelp::FolderLock());
    std::vector<std::u16string> elements;
    for (const auto& folder : storeInfo_.folders) {
      std::u16string path;
      // A folder whose path cannot be built is left out, and the rest of the list is still
      // returned.
      if (FAILED(FolderPathFromId(storeInfo_.folders, folder.word1, &path))) continue;
      const DWORD id = folder.word1 == 0xFFFFFFFF ? 0 : folder.word1;
      std::u16string element = path;
      // Each element holds two null-terminated texts, the path and then the decimal id, so its
      // length must be carried along and not found by a terminator.
      element.push_back(u'\0');
      element += Decimal(id);
      element.push_back(u'\0');
      elements.push_back(std::move(element));
    }
    platform::Variant out;
    Check(platform::MakeStringArrayVariant(elements, out));
    *pvstrFolders = out.Detach();
  });
}

HRESULT COrbPIMDataStoreConnML::GetLUIDList(DWORD dwOptions, BSTR strFolder, VARIANT* pvstrLUIDS) {
  return Guard([&] {
    if (pvstrLUIDS == nullptr || dwOptions != 1) Raise(ORB_E_INVALID_ARGUMENT);
    CAutoLock lock(storeLock_);
    CAutoLock state(stateLock_);
    const std::u16string path = BstrText(strFolder);
    // Without folders the path is ignored and every known item is listed.
    bool allFolders = !storeInfo_.folderStore;
    DWORD folderId = 0;
    if (storeInfo_.folderStore) {
      const bool messages = storeType_ == kStoreSms || storeType_ == kStoreMms;
      // For SMS and MMS an empty path means all folders. Other folder stores look the empty path
      // up like any other.
      if (messages && path.empty()) {
        allFolders = true;
      } else {
        Check(IdFromFolderPath(storeInfo_, path, &folderId));
      }
    }
    // An empty list is a valid answer only after a sync has settled it. While a slow sync is due,
    // nothing is known yet and the caller gets an error instead.
    if (known_.empty() && (!state_ || state_->status == kSessionNeedsSlowSync)) Raise(ORB_E_LISTING_EMPTY);
    std::vector<std::u16string> ids;
    for (const auto& [id, item] : known_) {
      if (allFolders || item.parentId == folderId) ids.push_back(Decimal(id));
    }
    platform::Variant out;
    Check(platform::MakeStringArrayVariant(ids, out));
    *pvstrLUIDS = out.Detach();
  });
}

HRESULT COrbPIMDataStoreConnML::GetDataItem(DWORD dwOptions, BSTR strLUID, IUnknown** pUnkDataItem) {
  return Guard([&] {
    if (pUnkDataItem == nullptr) Raise(ORB_E_INVALID_ARGUMENT);
    *pUnkDataItem = nullptr;
    if (dwOptions != kCommandAdd && dwOptions != kCommandDelete && dwOptions != kCommandReplace &&
        dwOptions != kCommandMove) {
      Raise(ORB_E_INVALID_ARGUMENT);
    }
    CAutoLock lock(storeLock_);
    CAutoLock state(stateLock_);
    // Seeded once per thread, so threads share no generator and need no lock for it.
    static thread_local std::minstd_rand random(std::random_device{}());
    const DWORD second = static_cast<DWORD>(random());
    // Cut to 16 bits so that it fills exactly the four digits of its place in the id.
    const DWORD first = static_cast<DWORD>(random()) & 0xFFFF;
    platform::ComPtr<IOrbPIMDataItemInternal> item;
    // The finished text has 31 characters, in groups of 8, 4, 4 and 12 digits, which leaves ample
    // room in the buffer.
    char idText[64];
    // The item's address only makes the id unique; it is made before the item exists, from
    // the slot the item is kept in.
    std::snprintf(idText, sizeof idText, "%08x-%04x-%02x%02x-%04x%08x",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&item)), 0x1111u,
                  static_cast<unsigned>(dwOptions & 0xFF), 0u, static_cast<unsigned>(first),
                  static_cast<unsigned>(second));
    Check(CreateBackendDataItem(platform::Utf8ToUtf16(idText), storeInfo_, &item));
    const std::u16string text = BstrText(strLUID);
    if (dwOptions == kCommandDelete || dwOptions == kCommandReplace) {
      // If the text is empty or the id is not known, the item is returned without having been
      // loaded.
      const auto found = known_.find(ParseDecimal(text));
      if (!text.empty() && found != known_.end()) {
        const std::u16string parent = Decimal(found->second.parentId);
        const std::u16string folder =
            storeInfo_.folderStore ? FolderPathOf(found->second.parentId) : std::u16string();
        Check(item->LoadItem(text.c_str(), folder.c_str(), parent.c_str(), nullptr, 0, nullptr,
                             dwOptions == kCommandDelete ? ORB_E_ITEM_NOT_ON_PHONE : S_OK, 1));
      }
    } else if (dwOptions == kCommandMove && !text.empty()) {
      // For a move, strLUID holds a folder path and not an item id. A path that does not resolve
      // leaves the item unloaded.
      DWORD folderId = 0;
      int index = -1;
      if (SUCCEEDED(IdFromFolderPath(storeInfo_, text, &folderId, &index)) && index >= 0) {
        const SyncFolderInfo& folder = storeInfo_.folders[static_cast<std::size_t>(index)];
        const std::u16string id = Decimal(folderId);
        // Predefined folders supply their own luid, such as "4098" for Inbox; a folder made by
        // MakeFolder falls back on its id in decimal.
        const std::u16string luid = folder.luid.empty() ? id : folder.luid;
        Check(item->LoadItem(luid.c_str(), text.c_str(), id.c_str(), nullptr, 0, nullptr,
                             ORB_E_ITEM_NOT_ON_PHONE, 1));
      }
    }
    // Gives the caller a reference of its own, since the local pointer releases its reference on
    // return.
    Check(item->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(pUnkDataItem)));
  });
}

HRESULT COrbPIMDataStoreConnML::GetData(BSTR strLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                                        VARIANT* pVarData) {
  return Guard([&] {
    if (strLUID == nullptr || SysStringLen(strLUID) == 0 || pstrFolderName == nullptr ||
        pdwStatus == nullptr || pVarData == nullptr) {
      Raise(ORB_E_INVALID_ARGUMENT);
    }
    CAutoLock lock(storeLock_);
    const auto uid = static_cast<LONGLONG>(ParseDecimal(BstrText(strLUID)));
    DWORD folder = 0, length = 0, status = 0;
    HeapBlock data;
    Check(ReadItem(uid, &folder, &length, &data, &status));
    platform::Variant out;
    // An item without data is still a success, and its status and folder are returned.
    if (length != 0 && data) {
      Check(platform::MakeByteArrayVariant(std::span<const BYTE>(data.get(), length), out));
    }
    std::u16string path;
    if (storeInfo_.folderStore) {
      // Held only for the folder lookup, not while the item is read from the cache.
      CAutoLock state(stateLock_);
      path = FolderPathOf(folder);
    }
    // The results are built in locals and handed over at the very end, so a failure before that
    // leaves the caller's variables as they were.
    platform::Bstr folderName(path);
    *pdwStatus = status;
    *pstrFolderName = folderName.Detach();
    *pVarData = out.Detach();
  });
}

HRESULT COrbPIMDataStoreConnML::GetDevInfo(DWORD dwOptions, BSTR* pbsDevInfo) {
  return Guard([&] {
    if (dwOptions != 0 || pbsDevInfo == nullptr) Raise(ORB_E_INVALID_ARGUMENT);
    // The answer is the path of the store format file, not its contents. The caller frees the
    // string.
    CAutoLock lock(storeLock_);
    *pbsDevInfo = platform::Bstr(storeFormatFile_).Detach();
  });
}

HRESULT COrbPIMDataStoreConnML::SetSlowSyncRequest() {
  return Guard([&] {
    {
      CAutoLock state(stateLock_);
      // The file is written only when the status really changes, and the request then survives a
      // restart.
      if (state_ && state_->status != kSessionNeedsSlowSync) {
        state_->status = kSessionNeedsSlowSync;
        SaveStateLocked();
      }
    }
    // Posted on each call, even when the status was already set, and after stateLock_ has been
    // released.
    Check(PostReset(false));
  });
}

DWORD COrbPIMDataStoreConnML::GetSyncStatus() {
  CAutoLock state(stateLock_);
  // Until a state has been loaded, a slow sync is reported as needed.
  return state_ ? state_->status : kSessionNeedsSlowSync;
}

HRESULT COrbPIMDataStoreConnML::FinishSync() {
  return Guard([&] { return FlushAndWait(); });
}

HRESULT COrbPIMDataStoreConnML::FlushCache() {
  if (storeType_ != kStoreFilesAndMedia) return ORB_E_NOT_SUPPORTED;
  return Guard([&] { return FlushAndWait(); });
}

HRESULT COrbPIMDataStoreConnML::DeleteItem(DWORD dwOptions, BSTR strItemName, LONGLONG iItemUID) {
  return Guard([&] {
    if (storeType_ != kStoreFilesAndMedia) Raise(ORB_E_NOT_SUPPORTED);
    CAutoLock lock(storeLock_);
    auto uid = static_cast<ULONGLONG>(iItemUID);
    if (uid == 0) {
      // Without a uid the name is split and hashed just as AddItem does it, so both arrive at the
      // same uid. An empty name ends the call with success and without a flush.
      const std::u16string name = BstrText(strItemName);
      if (name.empty()) return;
      const auto cut = name.rfind(u'\\');
      if (cut == std::u16string::npos) Raise(ORB_E_INVALID_ARGUMENT);
      Check(PathHash64(std::u16string_view(name).substr(cut + 1),
                       std::u16string_view(name).substr(0, cut), &uid));
    }
    {
      CAutoLock state(stateLock_);
      // A uid that is not known is not an error: nothing is posted, and a requested flush still
      // runs.
      if (known_.erase(uid) != 0) {
        const HRESULT hr = PostDeleteItem(static_cast<LONGLONG>(uid), false);
        if (FAILED(hr)) {
          // The item has already left known_ but may still be in the cache, so the two can no
          // longer be relied on to agree and a slow sync is asked for.
          if (state_) state_->status = kSessionNeedsSlowSync;
          Raise(hr);
        }
      }
    }
    // Waits with stateLock_ released, so threads that need only the state are not held up by the
    // flush.
    if ((dwOptions & 1) != 0) Check(FlushAndWait());
  });
}

std::size_t COrbPIMDataStoreConnML::KnownItemCount() {
  CAutoLock state(stateLock_);
  return known_.size();
}

std::optional<SyncAnchorState> COrbPIMDataStoreConnML::StateForTest() {
  CAutoLock state(stateLock_);
  // Returns a copy made under the lock; later changes to the state do not show in it.
  return state_;
}

}  // namespace orbpim
