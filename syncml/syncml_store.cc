// The SyncML store: initialisation and the data store handler's calls. The engine's
// commands are in syncml_store_commands.cc, the client changes in syncml_store_prepare.cc.
#include "syncml/syncml_store.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>
#include <unordered_map>

#include "OrbPIMAccess.h"
#include "access/state_file_format.h"
#include "access/store_ids.h"
#include "conml/folder_help.h"
#include "orbpim/decimal_text.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "store/data_item_internal.h"
#include "store/data_store_handler.h"
#include "store/store_classes.h"
#include "syncml/devinf.h"
#include "syncml/model_config.h"

namespace orbpim {
namespace {

constexpr char16_t kFixedServerId[] = u"Deskmate Data Sync";
constexpr char16_t kLevelOneServerId[] = u"MOSA_Data_Sync";
constexpr std::size_t kMaxComputerNameChars = 15;

// The row of a store in the store table.
struct StoreRow {
  DWORD id;
  const char16_t* contentType;
  const char16_t* displayName;
  const char16_t* sourceRef;
  const char16_t* database;       // null: from the profile
  const char16_t* profileObject;  // null: fixed server id and database
  const char16_t* legacyFile;     // null: none
};

// In each row exactly one of database and profileObject is null. FillStoreRow relies on this: it
// either takes the database from the row or reads the profile. A row with neither would leave
// database_ as it was.
constexpr StoreRow kStoreRows[] = {
    {kStoreContacts, u"text/x-vcard", u"Contacts", u"Contacts", u"Contacts", nullptr,
     u"MOSA_Contacts1.dat"},
    {kStoreCalendar, u"text/x-vcalendar", u"Calendar", u"Calendar", u"Calendar", nullptr,
     u"MOSA_Calendar.dat"},
    {kStoreNotes, u"text/plain", u"Notes", u"Notes", u"Notes", nullptr, u"MOSA_Notes.dat"},
    {kStoreSms, u"text/x-vMessage", u"Text Messages", u"sms", nullptr, u"Text Messages",
     u"MOSA_sms.dat"},
    {kStoreMms, u"application/vnd.wap.mms-message", u"Multimedia Messages", u"mms", nullptr,
     u"Multimedia Messages", u"MOSA_mms.dat"},
    {kStoreBookmarks, u"text/x-vbookmark", u"Bookmarks", u"Bookmarks", nullptr, u"Bookmarks",
     u"MOSA_Bookmarks.dat"},
    {kStoreEmail, u"application/vnd.omads-email+xml", u"Email", u"Email", u"Email", nullptr,
     nullptr},
    {kStoreContactGroups, u"text/x-vCard", u"Gallery", u"Gallery", nullptr, u"Contacts Group",
     u"MOSA_Groups.dat"},
};

// Null means the id has no row, which FillStoreRow turns into ORB_E_NOT_SUPPORTED.
const StoreRow* FindRow(DWORD storeId) {
  for (const StoreRow& row : kStoreRows)
    if (row.id == storeId) return &row;
  return nullptr;
}

// The refusals of the store table by level.
void CheckAllowed(DWORD storeId, DWORD level) {
  switch (storeId) {
    case kStoreSms:
    case kStoreMms:
      if (level == 1) Raise(ORB_E_NOT_SUPPORTED);
      break;
    case kStoreBookmarks:
      if (level == 1) Raise(ORB_E_DEVICE_NOT_SUPPORTED);
      break;
    case kStoreEmail:
      // The limits differ by one: level 20 is refused for e-mail but accepted for contact groups,
      // and level 21 passes both. Contacts, calendar and notes have no limit and reach the default
      // case.
      if (level < 21) Raise(ORB_E_DEVICE_NOT_SUPPORTED);
      break;
    case kStoreContactGroups:
      if (level < 20) Raise(ORB_E_DEVICE_NOT_SUPPORTED);
      break;
    default:
      break;
  }
}

std::u16string Text(BSTR b) { return std::u16string(platform::ViewOf(b)); }

// The last-write time of a file, or nothing when it does not exist.
std::optional<std::filesystem::file_time_type> LastWrite(const std::u16string& path) {
  // The overloads with an error code report trouble without throwing, so an unreadable path simply
  // counts as a missing file. The second check covers a file that disappears between the two
  // calls.
  std::error_code ec;
  const std::filesystem::path p(platform::Utf16ToUtf8(path));
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  auto time = std::filesystem::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return time;
}

DWORD DefaultRandom() {
  // One generator, seeded once from the tick count, serves the whole process. Each draw changes
  // its state, so threads must take turns under the lock. Its values run from 1 to 2147483646,
  // never 0.
  static std::minstd_rand generator(static_cast<unsigned>(GetTickCount64()));
  static CCriticalSection lock;
  CAutoLock hold(lock);
  return static_cast<DWORD>(generator());
}

}  // namespace

// --- Construction ---

COrbPIMDataStoreSyncML::COrbPIMDataStoreSyncML() : COrbPIMDataStoreSyncML(Hooks{}) {}

// The bases are built before the members, so they can still read hooks before it is moved into
// hooks_. From then on the initialisers must use hooks_, and the class must declare hooks_ before
// session_ and session_ before stateFile_, because members are built in the order of declaration.
COrbPIMDataStoreSyncML::COrbPIMDataStoreSyncML(Hooks hooks)
    : ConfServerHelp(hooks.conf),
      CMOSADBCommon(hooks.session != nullptr ? *hooks.session : ProcessUserSession()),
      hooks_(std::move(hooks)),
      session_(hooks_.session != nullptr ? *hooks_.session : ProcessUserSession()),
      stateFile_(session_) {
  // Until a state file has been read, the anchor asks for a slow sync, so a store with no history
  // never claims to be in step with the phone.
  anchor_ = statefile::NewFileHeader();
  anchor_.status = kSessionNeedsSlowSync;
}

COrbPIMDataStoreSyncML::~COrbPIMDataStoreSyncML() {
  FinalStop();
  StopListeningCmdNotify();
  CAutoLock lock(recordLock_);
  DropPending();
}

// An engine given through the hooks wins and is used as it is, without a load. The store's own
// engine is loaded on the first call that needs it, and a failed load raises from here.
const CSyncEngine& COrbPIMDataStoreSyncML::Engine() {
  if (hooks_.engine != nullptr) return *hooks_.engine;
  if (!ownEngine_.IsLoaded()) Check(ownEngine_.Load());
  return ownEngine_;
}

// Without a computer name the id is the bare prefix with no trailing underscore. Otherwise at most
// 15 characters of the name follow: "MY PC.1" gives "MOSA_Data_Sync_MY-PC-1".
std::u16string COrbPIMDataStoreSyncML::LevelOneServerId(const std::u16string* computerName) {
  std::u16string id = kLevelOneServerId;
  if (computerName == nullptr) return id;
  id += u'_';
  const std::size_t n = std::min(computerName->size(), kMaxComputerNameChars);
  for (std::size_t i = 0; i < n; ++i) {
    char16_t c = (*computerName)[i];
    // Only the low byte is tested. Digits and ASCII letters stay, values below 0x30 such as space
    // and full stop become a hyphen, and the remaining ones become an underscore.
    const unsigned low = c & 0xFF;
    if (low < 0x30) {
      c = u'-';
    } else if (low > 0x7A || (low >= 0x3A && low <= 0x40) || (low >= 0x5B && low <= 0x60)) {
      c = u'_';
    }
    id += c;
  }
  return id;
}

bool COrbPIMDataStoreSyncML::IsMessageStore() const {
  return storeId_ == kStoreSms || storeId_ == kStoreMms;
}

DWORD COrbPIMDataStoreSyncML::ItemStatusNumber(std::u16string_view statusText,
                                               std::span<const BYTE> data) const {
  // Legacy messages carry their state in the status text, while MMS over 1.2 carries it in the
  // first data byte: 0 is unread, and any other byte or empty data is read. Other stores, SMS over
  // 1.2 among them, have no item status and get 0.
  if (storeInfo_.legacyMessages) return StatusNumber(statusText);
  if (storeInfo_.mms12) return !data.empty() && data[0] == 0 ? kStatusUnread : kStatusRead;
  return 0;
}

// --- Initialise ---

HRESULT COrbPIMDataStoreSyncML::Initialise(DWORD storeId, std::u16string_view deviceId,
                                           COrbPIMDataStoreHandler* handler,
                                           std::u16string_view model,
                                           std::u16string_view manufacturer, DWORD deviceLevel,
                                           DWORD userProcessId) {
  return Guard([&] {
    CAutoLock lock(storeLock_);
    InitialiseLocked(storeId, deviceId, model, manufacturer, deviceLevel, userProcessId);
    // Set last, so an initialisation that raises leaves the previous handler in place.
    handler_ = handler;
  });
}

void COrbPIMDataStoreSyncML::InitialiseLocked(DWORD storeId, std::u16string_view deviceId,
                                              std::u16string_view model,
                                              std::u16string_view manufacturer,
                                              DWORD deviceLevel, DWORD userProcessId) {
  // The device id names the phone's folder: it must be one plain folder name.
  if (!IsSafePathComponent(deviceId)) Raise(ORB_E_INVALID_ARGUMENT);
  Check(OpenDevice(deviceId));
  LONG code = kSyncMLVersion11;
  Check(ReadSyncMLVersion(u"SyncML", code));
  SetDeviceLevel(deviceLevel);
  SetModel(model);
  SetManufacturer(manufacturer);
  level_ = deviceLevel;

  // Some older phones speak 1.2 only with particular firmware.
  if (deviceLevel == 1 && code == kSyncMLVersion12) {
    // A model with a firmware rule drops to 1.1 and regains 1.2 only if its software version can
    // be read and satisfies the rule; a failed read therefore means 1.1. A model without a rule
    // keeps the 1.2 it reported.
    if (auto rule = FindFirmwareModel(model)) {
      code = kSyncMLVersion11;
      std::u16string software;
      if (SUCCEEDED(ReadSoftwareVersion(software)) && FirmwareSpeaksSyncML12(*rule, software))
        code = kSyncMLVersion12;
    }
  }
  // The notification starts a 1.2 session only. A phone spoken to in 1.0 or 1.1 (lowered
  // here or reporting no more) gets a plain SyncML message first, which must not be labelled
  // as a notification even when the phone announces one.
  if (code == kSyncMLVersion12) ReadNotificationType(u"SyncML");
  versionCode_ = code;

  deviceId_ = std::u16string(deviceId);
  storeId_ = storeId;
  const DWORD random = hooks_.random ? hooks_.random() : DefaultRandom();
  // The store id goes above bit 11 and the random byte fills the low eight bits, so stores with
  // different small ids start in different ranges. Store id 1 with random byte 5 gives 4096 + 5 =
  // 4101, which is below 10000 and becomes 16404; store id 3 starts at 12288 or more and is left
  // alone.
  tempCounter_ = (random & 0xFF) | (storeId << 12);
  if (tempCounter_ < 10000) tempCounter_ *= 4;

  // Starting from an empty description keeps the folders and commands of an earlier Initialise
  // from leaking into this one.
  storeInfo_ = SyncStoreInfo{};
  storeInfo_.storeId = storeId;
  storeInfo_.supportedCommands = kDefaultSupportedCommands;
  storeInfo_.syncmlVersion = static_cast<DWORD>(code);
  // The order matters from here on. FillStoreRow sets the display name, server id and database
  // that SetUpMessageFolders uses or checks, and the device information needs the server id, the
  // source reference and the folder command flag that both leave behind.
  FillStoreRow();
  if (IsMessageStore()) SetUpMessageFolders();
  Check(BuildSyncMLDevInf(storeId, sourceRef_, level_, versionCode_, folderCommands_,
                          Manufacturer(), serverId_, &devInfo_));
  {
      LoadStateFile();
    // This needs the path that opening the state file worked out, and it may clear hadStateFile_,
    // which ReconcileCache reads next.
    CheckLegacyStateFile();
  }
  ReconcileCache(userProcessId);
}

void COrbPIMDataStoreSyncML::FillStoreRow() {
  const StoreRow* row = FindRow(storeId_);
  if (row == nullptr) Raise(ORB_E_NOT_SUPPORTED);
  CheckAllowed(storeId_, level_);
  contentType_ = row->contentType;
  displayName_ = row->displayName;
  sourceRef_ = row->sourceRef;
  // The source reference also names the file on disk: the SMS store uses "sms.dat", not its
  // display name.
  stateFileName_ = sourceRef_ + u".dat";
  legacyStateFile_ = row->legacyFile != nullptr ? row->legacyFile : u"";
  if (level_ == 1) {
    std::u16string name;
    const bool known = session_.Platform().GetComputerName(&name);
    serverId_ = LevelOneServerId(known ? &name : nullptr);
  } else {
    serverId_ = kFixedServerId;
  }
  if (row->database != nullptr) database_ = row->database;
  if (row->profileObject != nullptr) {
    profileObject_ = row->profileObject;
    // The read comes after the default server id has been set, so that the profile can put its own
    // in place. For the stores without a profile the default stands.
    Check(ReadSyncProfile(profileObject_, serverId_, database_));
    // Bookmarks below level 21 use this fixed id whatever the profile gave, so the line must
    // follow the profile read.
    if (storeId_ == kStoreBookmarks && level_ < 21) serverId_ = u"Deskmate";
  }
  if (storeId_ == kStoreBookmarks || storeId_ == kStoreEmail) {
    double version = 0;
    if (SUCCEEDED(ReadObjectVersion(displayName_, version))) storeInfo_.profileVersion = version;
    storeInfo_.folderStore = true;
  }
  if (storeId_ == kStoreBookmarks) {
    storeInfo_.supportedCommands |=
        kCommandMove | kCommandFolderAdd | kCommandFolderDelete | kCommandFolderReplace;
    // Bookmarks can move folders only from profile version 1003.0 on, whereas e-mail gets the
    // folder move without a version test.
    if (storeInfo_.profileVersion >= 1003.0) storeInfo_.supportedCommands |= kCommandFolderMove;
  } else if (storeId_ == kStoreEmail) {
    storeInfo_.supportedCommands |= kCommandMove | kCommandFolderAdd | kCommandFolderDelete |
                                    kCommandFolderReplace | kCommandFolderMove;
  }
}

void COrbPIMDataStoreSyncML::SetUpMessageFolders() {
  storeInfo_.folderStore = true;
  // The two flags exclude each other and steer ItemStatusNumber as well as the cache set-up. SMS
  // over 1.2 sets neither.
  if (versionCode_ < kSyncMLVersion12) {
    storeInfo_.legacyMessages = true;
  } else if (storeId_ == kStoreMms) {
    storeInfo_.mms12 = true;
  }
  struct Predefined {
    const char16_t* name;
    const char16_t* luid;
    DWORD own;
    DWORD content;
  };
  // The order of the rows is fixed: the code below addresses them by index, with 1 for Drafts and
  // 4 for MyFolders. The LUIDs here are starting values that the phone's own ids replace.
  const Predefined predefined[] = {
      {u"Inbox", kInboxLuid, 7, 7},   {u"Drafts", kDraftsLuid, 5, 7},
      {u"Sent", kSentLuid, 7, 3},     {u"Outbox", kOutboxLuid, 7, 3},
      {u"MyFolders", kMyFoldersLuid, 7, 0x10007},
  };
  const bool mmsFolders = storeId_ == kStoreMms && versionCode_ == kSyncMLVersion12;
  if (mmsFolders) storeInfo_.supportedCommands |= kCommandMove;
  std::vector<SyncFolderInfo> folders;
  for (const Predefined& p : predefined) {
    SyncFolderInfo f;
    f.name = p.name;
    f.luid = p.luid;
    f.ownCommands = p.own;
    // The move command is added to every folder's content commands only for MMS over 1.2, to match
    // the store-wide flag set above.
    f.contentCommands = p.content | (mmsFolders ? kCommandMove : 0);
    folders.push_back(std::move(f));
  }
  MessageFolderIds ids;
  Check(ReadMessageFolders(displayName_, ids));
  folders[0].luid = ids.inbox;
  folders[1].luid = ids.drafts;
  folders[2].luid = ids.sentItems;
  folders[3].luid = ids.outbox;
  if (!ids.myFolders.empty()) folders[4].luid = ids.myFolders;
  // The four standard folders, the server id and the database are all required. MyFolders is
  // optional, and a phone that names none simply loses that row below.
  if (serverId_.empty() || database_.empty() || ids.inbox.empty() || ids.drafts.empty() ||
      ids.sentItems.empty() || ids.outbox.empty()) {
    Raise(ORB_E_UNEXPECTED);
  }
  // Drafts is left out for levels 15 to 19; levels 14 and 20 keep it.
  const bool keepDrafts = !(level_ >= 15 && level_ < 20);
  const bool keepMyFolders = !ids.myFolders.empty() && versionCode_ == kSyncMLVersion12;
  storeInfo_.folders.clear();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i == 1 && !keepDrafts) continue;
    if (i == 4 && !keepMyFolders) continue;
    storeInfo_.folders.push_back(std::move(folders[i]));
  }
  // User folders can exist only under MyFolders here, so the folder commands are offered only when
  // it is kept. folderCommands_ passes the same decision on to the device information.
  if (keepMyFolders) {
    storeInfo_.supportedCommands |= kCommandFolderAdd | kCommandFolderDelete | kCommandFolderReplace;
    folderCommands_ = true;
  }
}

void COrbPIMDataStoreSyncML::LoadStateFile() {
  const bool rootFolder = storeId_ == kStoreBookmarks || storeId_ == kStoreEmail;
  // Bookmarks and e-mail have no predefined folders, so their list starts with an explicit root
  // entry.
  auto addRoot = [&] {
    SyncFolderInfo root;
    root.luid = kRootFolderLuid;
    root.contentCommands = 0x1000F;
    storeInfo_.folders.push_back(std::move(root));
  };
  records_.clear();
  RecordsChanged();
  HRESULT hr = stateFile_.Open(stateFileName_, kFileModeRead, deviceId_);
  if (SUCCEEDED(hr)) {
    // This flag later decides whether ReconcileCache may delete cache entries that the records do
    // not name. Without a usable file the cache is only added to.
    hadStateFile_ = true;
    Check(stateFile_.GetHeader(&anchor_));
    // A file whose header reads but whose records do not is still used, but the status forces a
    // slow sync so that phone and store are compared in full.
    if (FAILED(stateFile_.LoadRecords(&records_))) anchor_.status = kSessionNeedsSlowSync;
    RecordsChanged();
    stateFile_.Close();
    if (rootFolder && (storeInfo_.supportedCommands & kCommandFolderAdd)) addRoot();
    // Folder records from the file are added back to the folder list, which must stay locked for
    // the whole loop. An entry that cannot be added also forces a slow sync, because the folder
    // tree would be incomplete.
    CAutoLock folders(FolderLock());
    for (const SyncItemRecord& record : records_) {
      if ((record.flags & kItemFolder) == 0) continue;
      std::u16string name;
      if (FAILED(CConMLFolderHelp::ParseFolderDocument(record.data, &name))) continue;
      if (!AddFolderEntry(record.luid, record.parentLuid, name))
        anchor_.status = kSessionNeedsSlowSync;
    }
    return;
  }
  // A missing or damaged file is no error: a new one makes the next session a slow sync.
  hadStateFile_ = false;
  records_.clear();
  RecordsChanged();
  // Opening for writing creates the new file, and failing to do so raises. The new header is then
  // read back so that anchor_ matches what is on disk.
  Check(stateFile_.Open(stateFileName_, kFileModeWrite, deviceId_));
  stateFile_.GetHeader(&anchor_);
  stateFile_.Close();
  if (rootFolder) addRoot();
}

void COrbPIMDataStoreSyncML::CheckLegacyStateFile() {
  // The state file's path, worked out when it was opened, names the phone's folder.
  const std::u16string& statePath = stateFile_.Path();
  // The sizes are unsigned, so a path shorter than the file name would wrap around in the
  // subtraction below. Cutting "Contacts.dat" removes 12 characters and keeps the folder's
  // trailing separator.
  if (statePath.size() < stateFileName_.size()) Raise(ORB_E_UNEXPECTED);
  const std::u16string folder = statePath.substr(0, statePath.size() - stateFileName_.size());
  if (level_ >= 21 && level_ <= 29 && !legacyStateFile_.empty()) {
    auto legacy = LastWrite(folder + legacyStateFile_);
    if (legacy) {
      auto current = LastWrite(statePath);
      // For levels 21 to 29, a legacy file newer than the current one means the current records
      // may be behind. Clearing the flag stops ReconcileCache from deleting cache entries on their
      // word. Equal times leave the flag as it is.
      if (!current || *current < *legacy) hadStateFile_ = false;
    }
  }
  storeFilePath_ = folder + sourceRef_ + u".xml";
}

namespace {

// A message folder LUID the phone gives as a path names one of the predefined folders.
LONGLONG FolderUidOf(std::u16string_view luid) {
  struct Prefix {
    std::u16string_view text;
    LONGLONG uid;
  };
  static constexpr Prefix kPrefixes[] = {{u"./4097/4100/", 4100},
                                         {u"./4097/4098/", 4098},
                                         {u"./4097/4099/", 4099},
                                         {u"./4097/4101/", 4101}};
  // The text may stand anywhere in the LUID: "./4097/4100/12" gives 4100. A LUID without any of
  // these texts is read as a decimal number, so "4099" gives 4099.
  for (const Prefix& p : kPrefixes)
    if (luid.find(p.text) != std::u16string_view::npos) return p.uid;
  return ParseDecimalInt64(luid);
}

// Removes only the first match and searches from the start each time, which suits the short folder
// lists; items go through UidPool instead.
void TakeOff(std::vector<LONGLONG>& list, LONGLONG uid, bool* found) {
  auto it = std::find(list.begin(), list.end(), uid);
  *found = it != list.end();
  if (*found) list.erase(it);
}

// The cache's item uids, taken off as the records name them (a count per uid, so that every
// take is constant time for stores of thousands of items); the rest, in the cache's order,
// is what the records no longer hold.
class UidPool {
 public:
  explicit UidPool(std::vector<LONGLONG> uids) : uids_(std::move(uids)) {
    // The counts are built from the member, since the parameter has been moved from by now.
    left_.reserve(uids_.size());
    for (LONGLONG uid : uids_) ++left_[uid];
  }
  bool Take(LONGLONG uid) {
    auto it = left_.find(uid);
    if (it == left_.end() || it->second == 0) return false;
    --it->second;
    return true;
  }
  // Works on a copy of the counts, so the pool itself does not change. With uids 5, 7, 5 and one
  // Take(5), the counts left are one 5 and one 7, and the result is 5, 7.
  std::vector<LONGLONG> Rest() const {
    std::unordered_map<LONGLONG, std::size_t> left = left_;
    std::vector<LONGLONG> rest;
    for (LONGLONG uid : uids_) {
      std::size_t& count = left[uid];
      if (count == 0) continue;
      --count;
      rest.push_back(uid);
    }
    return rest;
  }

 private:
  std::vector<LONGLONG> uids_;
  std::unordered_map<LONGLONG, std::size_t> left_;
};

}  // namespace

void COrbPIMDataStoreSyncML::ReconcileCache(DWORD userProcessId) {
  // Over SyncML the e-mail store keeps its items in the state file only (its database is
  // the ConML store's).
  if (storeId_ == kStoreEmail || DatabaseFileNameOf(storeId_).empty()) return;
  Check(InitStore(storeId_, deviceId_, storeInfo_.mms12, storeInfo_.legacyMessages,
                  userProcessId));
  // Set only once the cache has been initialised. The posting methods test it and do nothing for a
  // store without a cache.
  hasCache_ = true;
  Check(EnsureOpen(userProcessId));
  std::vector<LONGLONG> folderUids, itemUids;
  Check(GetAllFolderUids(&folderUids));
  Check(GetAllItemUids(&itemUids));

  bool rootSeen = false;
  // An empty cache gets its root folder, uid 0, before any other folder is posted.
  if (folderUids.empty()) {
    Check(PostFolder(0, 0, u"\\", platform::Bstr()));
    rootSeen = true;
  }
  {
    CAutoLock folders(FolderLock());
    for (const SyncFolderInfo& f : storeInfo_.folders) {
      if (f.luid.empty()) continue;
      const LONGLONG uid = IsMessageStore() ? FolderUidOf(f.luid) : ParseDecimalInt64(f.luid);
      if (uid == 0) rootSeen = true;
      bool known = false;
      // Each folder found in the list is taken off folderUids, so after the loop the vector holds
      // just the cached folders that the store no longer lists.
      TakeOff(folderUids, uid, &known);
      if (!known) Check(PostFolder(uid, FolderUidOf(f.parentLuid), f.name.c_str(), platform::Bstr()));
    }
  }
  // Leftovers are deleted only on the word of a state file; otherwise an empty record list would
  // wipe a good cache. The root, uid 0, is spared.
  if (hadStateFile_) {
    for (LONGLONG uid : folderUids)
      if (uid != 0) Check(PostDeleteFolder(uid));
  }
  // No listed folder was the root, so the cache is checked for one. With cached uids 0 and 5 and
  // no listed folders, 5 is deleted above and 0 is found here, so nothing is posted.
  if (!rootSeen) {
    bool known = false;
    TakeOff(folderUids, 0, &known);
    if (!known) Check(PostFolder(0, 0, u"\\", platform::Bstr()));
  }

  UidPool cachedItems(std::move(itemUids));
  // Records missing from the cache are posted, and what is left in the pool is deleted. With
  // records 1, 2, 3 and cached items 2, 3, 9, item 1 is posted and item 9 removed. Folder records
  // were dealt with above.
  for (const SyncItemRecord& record : records_) {
    if (record.flags & kItemFolder) continue;
    if (!cachedItems.Take(ParseDecimalInt64(record.luid))) PostItemToCache(record);
  }
  if (hadStateFile_) {
    for (LONGLONG uid : cachedItems.Rest())
      if (uid != 0) Check(PostDeleteItem(uid, false));
  }
  Check(FlushAndWait());
}

void COrbPIMDataStoreSyncML::PostItemToCache(const SyncItemRecord& record) {
  if (!hasCache_) return;
  Check(PostSyncItem(record.parentLuid.c_str(), record.luid.c_str(), record.data,
                     ItemStatusNumber(record.status, record.data)));
  ++postsSinceFlush_;
}

void COrbPIMDataStoreSyncML::FlushIfDue() {
  if (!hasCache_ || postsSinceFlush_.load() < kPostsPerBoundedFlush) return;
  // Reset before the flush, so posts made while it runs count towards the next one. Only
  // PostItemToCache raises the counter here; removals do not.
  postsSinceFlush_ = 0;
  Check(PostFlushBounded());
}

void COrbPIMDataStoreSyncML::PostRemoval(const SyncItemRecord& record) {
  if (!hasCache_) return;
  // Folders and items are removed by different calls, so the record's flags must still be intact
  // when it is passed in.
  if (record.flags & kItemFolder) {
    PostDeleteFolderText(record.luid.c_str());
  } else {
    PostDeleteItemText(record.luid.c_str());
  }
}

// --- The handler's calls ---

SyncAnchorState COrbPIMDataStoreSyncML::AnchorState() {
  CAutoLock lock(recordLock_);
  return anchor_;
}

// The caller gets a copy made under the lock and can walk it freely, but it does not follow later
// changes.
std::vector<SyncItemRecord> COrbPIMDataStoreSyncML::Records() {
  CAutoLock lock(recordLock_);
  return records_;
}

std::size_t COrbPIMDataStoreSyncML::PendingCount() {
  CAutoLock lock(recordLock_);
  return pending_.size();
}

std::vector<SyncPendingView> COrbPIMDataStoreSyncML::PendingChanges() {
  CAutoLock lock(recordLock_);
  std::vector<SyncPendingView> views;
  for (const auto& p : pending_)
    views.push_back({p->ref.itemId, p->command, p->luid, p->parentLuid, p->children.size()});
  return views;
}

DWORD COrbPIMDataStoreSyncML::LastSessionStatus() {
  CAutoLock lock(recordLock_);
  // A status of 0 means no session has left a result, and it is reported as needing a slow sync.
  return anchor_.status != 0 ? anchor_.status : kSessionNeedsSlowSync;
}

HRESULT COrbPIMDataStoreSyncML::FinishSynchronisation() {
  const ULONGLONG start = GetTickCount64();
  HRESULT hr = hasCache_ ? FlushAndWait() : S_OK;
  const ULONGLONG spent = GetTickCount64() - start;
  // The call lasts at least kFinishMinimumMs in total: with a minimum of 1000 ms and a flush of
  // 300 ms it would sleep 700 ms. The record lock is taken only afterwards, so it is not held
  // during the wait. The return value is lastResult_, whatever the flush gave.
  if (spent < kFinishMinimumMs) Sleep(static_cast<DWORD>(kFinishMinimumMs - spent));
  (void)hr;
  CAutoLock lock(recordLock_);
  return lastResult_;
}

HRESULT COrbPIMDataStoreSyncML::RequestSlowSync() {
  return Guard([&] {
    CAutoLock lock(recordLock_);
    if (anchor_.status != kSessionNeedsSlowSync) {
      anchor_.status = kSessionNeedsSlowSync;
      // Only the header changes: the records stay as they are in the file.
      std::vector<SyncItemRecord> copy = records_;
      Check(stateFile_.Open(stateFileName_, kFileModeWrite, deviceId_));
      // A copy of the header is written, so the zero record count used below never reaches
      // anchor_.
      SyncAnchorState header = anchor_;
      stateFile_.SetHeader(&header);
      HRESULT stored = stateFile_.StoreRecords(copy);
      // If the records cannot be stored, the header is written again with a count of 0, so that it
      // does not promise records the file lacks.
      if (FAILED(stored)) {
        header.recordCount = 0;
        stateFile_.SetHeader(&header);
      }
      Check(stateFile_.Close());
    }
    // The reset row and the keep-alive.
    if (hasCache_) Check(PostReset(true));
  });
}

HRESULT COrbPIMDataStoreSyncML::GetDevInfo(DWORD dwOptions, BSTR* pbsDevInfo) {
  // No options are defined for this call, so anything but 0 is refused. On success the caller owns
  // the string and must free it.
  if (pbsDevInfo == nullptr || dwOptions != 0) return ORB_E_INVALID_ARGUMENT;
  return Guard([&] {
    platform::Bstr copy(devInfo_);
    *pbsDevInfo = copy.Detach();
  });
}

HRESULT COrbPIMDataStoreSyncML::GetFolderList(DWORD dwOptions, VARIANT* pvstrFolders) {
  if (pvstrFolders == nullptr || dwOptions != 0) return ORB_E_INVALID_ARGUMENT;
  return Guard([&] {
    CAutoLock lock(storeLock_);
    if (!IsFolderStore()) Raise(ORB_E_NOT_SUPPORTED);
    CAutoLock folders(FolderLock());
    std::vector<std::u16string> list;
    for (const SyncFolderInfo& f : storeInfo_.folders) {
      if (f.luid.empty()) continue;
      std::u16string path;
      FolderPathFromLUID(storeInfo_.folders, f.luid, &path);
      // Each entry is the folder path, a null character and the LUID in one string, so readers
      // must use the string's length and not stop at the first null. The root's LUID is written as
      // "0".
      path += u'\0';
      path += f.luid == kRootFolderLuid ? std::u16string(u"0") : f.luid;
      list.push_back(std::move(path));
    }
    if (list.empty()) Raise(ORB_E_LISTING_EMPTY);
    platform::Variant out;
    Check(platform::MakeStringArrayVariant(list, out));
    *pvstrFolders = out.Detach();
  });
}

HRESULT COrbPIMDataStoreSyncML::GetLUIDList(DWORD dwOptions, BSTR strFolder,
                                            VARIANT* pvstrLUIDS) {
  if (pvstrLUIDS == nullptr || dwOptions != 1) return ORB_E_INVALID_ARGUMENT;
  return Guard([&] {
    CAutoLock lock(storeLock_);
    const std::u16string_view folder = platform::ViewOf(strFolder);
    std::u16string folderLuid;
    // An empty folder name asks for the items of all folders, which also works for stores without
    // folders.
    bool all = folder.empty();
    if (!all) {
      if (!IsFolderStore()) Raise(ORB_E_NOT_SUPPORTED);
      // The folder lock ends with this block, before the record lock is taken. Holding it longer
      // would reverse the record-then-folder order used elsewhere and could deadlock.
      CAutoLock folders(FolderLock());
      Check(LUIDFromFolderPath(storeInfo_, folder, &folderLuid));
    }
    CAutoLock records(recordLock_);
    std::vector<std::u16string> list;
    for (const SyncItemRecord& r : records_) {
      if (r.luid.empty() || (r.flags & kItemFolder)) continue;
      if (!all && r.parentLuid != folderLuid) continue;
      list.push_back(r.luid);
    }
    // No records while a slow sync is due means the phone's content is not known yet, which is an
    // error. No records otherwise gives an empty array.
    if (records_.empty() && anchor_.status == kSessionNeedsSlowSync) Raise(ORB_E_LISTING_EMPTY);
    platform::Variant out;
    Check(platform::MakeStringArrayVariant(list, out));
    *pvstrLUIDS = out.Detach();
  });
}

HRESULT COrbPIMDataStoreSyncML::GetDataItem(DWORD dwOptions, BSTR strLUID,
                                            IUnknown** pUnkDataItem) {
  if (pUnkDataItem == nullptr) return ORB_E_INVALID_ARGUMENT;
  *pUnkDataItem = nullptr;
  // The option must be exactly one of these commands; a combination of flags is refused.
  if (dwOptions != kCommandAdd && dwOptions != kCommandDelete && dwOptions != kCommandReplace &&
      dwOptions != kCommandMove) {
    return ORB_E_INVALID_ARGUMENT;
  }
  return Guard([&] {
    CAutoLock lock(storeLock_);
    const std::u16string luid = Text(strLUID);
    // The item id: the LUID, then what makes it unique in this process.
    static std::atomic<DWORD> serial{0};
    char16_t suffix[64];
    {
      char narrow[64];
      // The widths pad with spaces, not zeros. Even with every value at its longest the text is 38
      // characters, so it fits the buffer. The serial number sets apart two items made for the
      // same LUID by the same store.
      std::snprintf(narrow, sizeof narrow, "%8X-%8X-%4X%2X%2X",
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this) & 0xFFFFFFFF),
                    static_cast<unsigned>(serial.fetch_add(1) + 1),
                    static_cast<unsigned>(DefaultRandom() & 0xFFFF),
                    static_cast<unsigned>(dwOptions), static_cast<unsigned>(versionCode_));
      std::size_t i = 0;
      for (; narrow[i] != 0; ++i) suffix[i] = static_cast<char16_t>(narrow[i]);
      suffix[i] = 0;
    }
    std::u16string id = luid + suffix;
    // The engine's commands take the record lock before the folder lock: so does this.
    CAutoLock records(recordLock_);
    CAutoLock folders(FolderLock());
    platform::ComPtr<IOrbPIMDataItemInternal> item;
    Check(CreateBackendDataItem(id, storeInfo_, &item));
    // Delete and move act on an item the phone already has, so its record must exist. Add and
    // replace do not look for one.
    if (dwOptions == kCommandDelete || dwOptions == kCommandMove) {
      SyncItemRecord* record = FindRecord(luid);
      if (record == nullptr) Raise(ORB_E_ITEM_NOT_ON_PHONE);
      // A message move also passes the current folder path, the parent LUID and the status text;
      // the other cases load the item by its LUID alone.
      if (dwOptions == kCommandMove && IsMessageStore()) {
        std::u16string path = FolderPathOf(record->parentLuid);
        Check(item->LoadItem(record->luid.c_str(), path.c_str(), record->parentLuid.c_str(),
                             record->status.c_str(), 0, nullptr, S_OK, 1));
      } else {
        Check(item->LoadItem(record->luid.c_str(), nullptr, nullptr, nullptr, 0, nullptr, S_OK,
                             1));
      }
    } else if (!luid.empty()) {
      // An add with an empty LUID skips this load, and the item is handed out just as it was
      // created.
      Check(item->LoadItem(luid.c_str(), nullptr, nullptr, nullptr, 0, nullptr, S_OK, 1));
    }
    *pUnkDataItem = item.Detach();
  });
}

HRESULT COrbPIMDataStoreSyncML::GetData(BSTR strLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                                        VARIANT* pVarData) {
  if (pstrFolderName == nullptr || pdwStatus == nullptr || pVarData == nullptr)
    return ORB_E_INVALID_ARGUMENT;
  return Guard([&] {
    CAutoLock lock(storeLock_);
    CAutoLock records(recordLock_);
    // The pointer leads into records_, so the record lock must be held until the last use of the
    // record.
    const SyncItemRecord* record = FindRecord(platform::ViewOf(strLUID));
    if (record == nullptr) Raise(ORB_E_DELETED_ON_PHONE);
    std::u16string path;
    {
      CAutoLock folders(FolderLock());
      path = FolderPathOf(record->parentLuid);
    }
    // Everything that can raise is built first and the three outputs are written together at the
    // end, so a failed call leaves the caller's variables untouched.
    platform::Variant data;
    Check(platform::MakeByteArrayVariant(record->data, data));
    platform::Bstr folder(path);
    *pdwStatus = StatusNumber(record->status);
    *pstrFolderName = folder.Detach();
    *pVarData = data.Detach();
  });
}

}  // namespace orbpim
