/*
 * Synchronizes the media files of a phone with a media store. The calling thread walks the
 * folders, runs an optional session, fetches metadata, deletes files and uploads playlists, in
 * that order. What it finds goes as tasks to a worker, which compares it with the cached records
 * in items_, parks files that need metadata in pending_ and hands finished records to the store;
 * lock_ guards both maps. During a session the handler stands between session and store,
 * translating item ids and holding back the session's end until the listing is settled. Initialize
 * must succeed before Synchronize, because only it starts the worker.
 */
#include "media/file_system_handler.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "access/store_ids.h"
#include "cache/media_record_block.h"
#include "media/file_types.h"
#include "media/image_parsers.h"
#include "media/metadata_extract.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "store/text_crc.h"

namespace orbpim {
namespace {

constexpr char kFolderMimeType[] = "application/vnd.omads-folder+xml";
constexpr char16_t kSlowPhoneModel[] = u"K70-3RD";
constexpr char16_t kSlowPhoneMusicFolder[] = u"E:\\_my_music\\";
constexpr char16_t kPredefinedPlaylistFolder[] = u"C:\\predefgallery\\predefplaylist";
constexpr DWORD kGenerationWithoutPlaylists = 1009;
constexpr double kMetadataServiceVersion = 1.45;
// The partial reads of a song may grow to this before the phone is asked no further.
constexpr DWORD kMaxChunkRequest = 500000;
// ReadFilterList keeps the session's read list at most this long.
constexpr std::size_t kReadListLimit = 160;
constexpr DWORD kProgressListingStep = 2;

bool IsOneOf(HRESULT hr, std::initializer_list<HRESULT> codes) {
  for (HRESULT c : codes)
    if (hr == c) return true;
  return false;
}

// Only the low 20 bits take part in a comparison, so codes that differ in higher bits count as the
// same format: 0x12345678 and 0x00045678 both give 0x45678.
DWORD LowFormat(DWORD format) { return format & 0xFFFFF; }
bool IsJpeg(DWORD format) { return LowFormat(format) == LowFormat(kFormatJpeg); }
bool IsGifOrPng(DWORD format) {
  return LowFormat(format) == LowFormat(kFormatGif) || LowFormat(format) == LowFormat(kFormatPng);
}
bool IsPlaylist(DWORD format) { return LowFormat(format) == LowFormat(kFormatM3u); }

SYSTEMTIME SystemTimeOf(LONGLONG fileTime) {
  const FILETIME ft = platform::FileTimeFromInt64(fileTime);
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  return st;
}

// The text after the last dot, so "a.b.mp3" gives "mp3". A name without a dot, or one that ends in
// a dot, gives an empty string.
std::u16string Extension(std::u16string_view name) {
  const std::size_t dot = name.rfind(u'.');
  return dot == std::u16string_view::npos ? std::u16string() : std::u16string(name.substr(dot + 1));
}

void DropTrailingBackslash(std::u16string* path) {
  while (!path->empty() && path->back() == u'\\') path->pop_back();
}

// The media record of one listed file in `folder`; false when no item id can name it.
bool RecordOfListedFile(const ListedFile& file, std::u16string_view folder, MediaRecord* out) {
  // The id is a hash of name and folder rather than a number from the phone, so a file that stays
  // in place gets the same id in every listing. FolderFilesLocked relies on this to find the
  // cached record.
  ULONGLONG id = 0;
  if (FAILED(PathHash64(file.name, folder, &id))) return false;
  MediaRecord r;
  r.uid = static_cast<LONGLONG>(id);
  r.folderUid = file.category;
  r.fileName = platform::Bstr(file.name);
  r.fileType = platform::Bstr(Extension(file.name));
  r.devicePath = platform::Bstr(folder);
  r.fileSize = static_cast<LONGLONG>(file.size);
  r.createdTime = file.modifiedTime;
  r.modifiedTime = file.modifiedTime;
  const bool readOnly = (file.permissions & (kPermWrite | kPermDelete)) == 0;
  // No read permission gives 0, and read with neither write nor delete gives kPermRead. Read
  // together with just one of the other two already gives kPermAll.
  const DWORD permissions = (file.permissions & kPermRead) == 0 ? 0 : readOnly ? kPermRead : kPermAll;
  // The upper 32 bits hold the format code and the lower 32 the permissions: format 0x2 with
  // permissions 0x7 gives 0x0000000200000007.
  r.attributes = static_cast<LONGLONG>((static_cast<ULONGLONG>(file.formatCode) << 32) | permissions);
  r.state = kMediaStateNew;
  *out = std::move(r);
  return true;
}

}  // namespace

// Compares two file times with some slack: the hour and the second may each differ by one, while
// date and minute must match. 14:30:10 against 15:30:11 is unchanged, whereas 14:30:59 against
// 14:31:00 counts as a change because the minute differs.
bool IsUnchangedFileTime(LONGLONG cached, LONGLONG listed) {
  if (cached == listed) return true;
  const SYSTEMTIME a = SystemTimeOf(cached), b = SystemTimeOf(listed);
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay &&
         a.wMinute == b.wMinute && std::abs(int(a.wHour) - int(b.wHour)) <= 1 &&
         std::abs(int(a.wSecond) - int(b.wSecond)) <= 1;
}

// The folder walk's view of the handler: each folder's accepted files become one kind-2 task.
class CFileSystemHandler::Listing final : public FolderListingSource {
 public:
  Listing(CFileSystemHandler& handler, CPhoneFiles& files, ListingPhone phone)
      : handler_(handler), files_(files), phone_(std::move(phone)) {}

  // A cancel answered by the store is recorded in the handler too, so that the phases after the
  // walk see it through IsCancelled.
  HRESULT ReportProgress() override {
    if (handler_.IsCancelled()) return ORB_E_CANCELLED;
    const HRESULT hr = handler_.mediaStore_->ReportProgress(kProgressListingStep);
    if (hr == ORB_E_CANCELLED) handler_.Cancel();
    return hr;
  }
  HRESULT ListFolder(std::u16string_view path, std::vector<DeviceFolder>* subfolders) override {
    std::vector<ListedFile> listed;
    // The qualifier is needed because the member function of the same name hides the free one. If
    // the listing fails, nothing of this folder is posted.
    const HRESULT hr = orbpim::ListFolder(files_, path, phone_, subfolders, &listed);
    if (FAILED(hr)) return hr;
    PostFolder(path, listed);
    return S_OK;
  }
  // Each folder is posted as soon as the callback delivers it, so the worker can start comparing
  // before the whole tree has arrived.
  HRESULT ListFolderTreeBinary(std::u16string_view path) override {
    return orbpim::ListFolderTreeBinary(files_, path, phone_, [&](DeviceFolder&& folder) {
      PostFolder(folder.path, folder.files);
    });
  }
  const ListingPhone& phone() const { return phone_; }

 private:
  void PostFolder(std::u16string_view path, const std::vector<ListedFile>& files) {
    if (files.empty()) return;
    std::vector<MediaRecord> records;
    for (const ListedFile& file : files) {
      MediaRecord record;
      // A file for which no id can be formed is left out here, since both of the worker's maps are
      // keyed by id.
      if (RecordOfListedFile(file, path, &record)) records.push_back(std::move(record));
    }
    if (!records.empty())
      handler_.Post(kFsTaskFolderFiles, std::move(records), std::u16string(path));
  }

  // Both references point to objects that outlive the listing: the handler itself and the
  // CPhoneFiles local to Run. A Listing must not be kept beyond that call.
  CFileSystemHandler& handler_;
  CPhoneFiles& files_;
  const ListingPhone phone_;
};

// The base classes are initialized before the members, so they read their parts of `objects`
// before objects_ takes the rest by move.
CFileSystemHandler::CFileSystemHandler(FileSystemHandlerObjects objects)
    : ConfServerHelp(objects.configuration),
      CMOSAMetadata(objects.createDecoder),
      objects_(std::move(objects)) {
  // All three are manual-reset events that start unsignalled, so a signal stays until Synchronize
  // resets it. A failed creation is not reported here but by Initialize, which can return a
  // result.
  listingDone_ = CreateEventW(nullptr, TRUE_, FALSE_, nullptr);
  metadataDone_ = CreateEventW(nullptr, TRUE_, FALSE_, nullptr);
  sessionEnd_ = CreateEventW(nullptr, TRUE_, FALSE_, nullptr);
}

CFileSystemHandler::~CFileSystemHandler() {
  // The worker must be gone before the maps and events it uses.
  FinalStop();
  for (HANDLE event : {listingDone_, metadataDone_, sessionEnd_})
    if (event != nullptr) CloseHandle(event);
}

// Opens the device first and starts the worker only if none is running, so a repeated call can
// open a device again without a second thread.
HRESULT CFileSystemHandler::Initialize(std::u16string_view deviceId) {
  return Guard([&]() -> HRESULT {
    if (listingDone_ == nullptr || metadataDone_ == nullptr || sessionEnd_ == nullptr)
      return ORB_E_SYSTEM_CALL;
    const HRESULT hr = OpenDevice(deviceId, DeviceOpenKind::kFileSystem);
    if (FAILED(hr)) return hr;
    if (!HasThread()) return Start();
    return S_OK;
  });
}

// Runs one complete synchronization on the calling thread. It refuses to start without a store or
// a worker, because the tasks it posts would then have nobody to carry them out.
HRESULT CFileSystemHandler::Synchronize(ConnMLPackageNotify& transport, ConnMLCmdNotify* mediaStore,
                                        DWORD medium, DWORD options,
                                        const MediaSession& session) {
  if (mediaStore == nullptr || !HasThread()) return ORB_E_UNEXPECTED;
  return Guard([&]() -> HRESULT {
    cancelled_.store(false);
    // Saved before the new options overwrite them, since the root folder refresh is given both the
    // old and the new set.
    previousOptions_ = options_;
    options_ = options;
    // The events stay signalled after a run. Without the reset, FinalWaits would return at once on
    // the signals of the previous synchronization.
    for (HANDLE event : {listingDone_, metadataDone_, sessionEnd_}) ResetEvent(event);
    connection_ = &transport;
    mediaStore_ = mediaStore;
    medium_ = medium;
    const HRESULT hr = Run(transport, options, session);
    connection_ = nullptr;
    return hr;
  });
}

// Gathers the path settings that metadata extraction and playlist upload share. The music folder
// is filled in at level 1 only; levels 15 to 19 use folder names in paths.
PlaylistPaths CFileSystemHandler::Paths() const {
  PlaylistPaths paths;
  if (platformLevel_ == 1) paths.musicFolder = musicFolder;
  paths.folderNamePaths = platformLevel_ >= 15 && platformLevel_ <= 19;
  paths.ucs2Playlists = ucs2Playlists;
  return paths;
}

// Works out the platform level first, because playlist support, time base, folder names and the
// use of a media session all follow from it. Run needs the result before it builds the listing.
void CFileSystemHandler::PrepareDevice(CPhoneFiles& files) {
  playlistsEnabled_ = true;
  metadataCommand_ = false;
  // This model gets fixed settings and returns early, so it is asked for neither capabilities nor
  // level nor browsing folders.
  if (Model() == kSlowPhoneModel) {
    platformLevel_ = 1;
    phoneTimeIsUtc_ = false;
    playlistsEnabled_ = false;
    musicFolder = kSlowPhoneMusicFolder;
    mediaSession_ = false;
    return;
  }
  platform::Variant answer;
  if (SUCCEEDED(files.RequestCapability(&answer))) TakeCapabilityAnswer(*answer.get());
  RefreshDeviceLevel(0);
  // A phone whose level stays unknown (0) is treated as level 1.
  platformLevel_ = DeviceLevel() == 0 ? 1 : DeviceLevel();
  if (platformLevel_ == 1) {
    // Asked at level 1 only. A generation of 1009 keeps playlists and 1010 turns them off; if it
    // cannot be read, they stay on.
    DWORD generation = 0;
    if (SUCCEEDED(ReadGeneration(generation)) && generation > kGenerationWithoutPlaylists)
      playlistsEnabled_ = false;
  }
  phoneTimeIsUtc_ = platformLevel_ >= 15;
  if (platformLevel_ == 16) playlistsEnabled_ = false;
  const bool folderNames = platformLevel_ >= 15 && platformLevel_ <= 19;
  ucs2Playlists = SupportsUnicodePlaylists();

  std::u16string music;
  GetBrowsingFolder(u"Music", music);
  if (music.empty()) GetBrowsingFolder(u"Tones", music);
  if (folderNames && music == u"Data\\") music = u"Audio clips\\";
  musicFolder = music;

  std::u16string playlist;
  if (platformLevel_ == 1) {
    GetBrowsingFolder(u"Playlist", playlist);
    if (playlist.empty()) playlist = kPredefinedPlaylistFolder;
  }
  // Phones with no playlist folder so far fall back to the music folder, and levels 15 to 19 get a
  // subfolder of it. There, "Data\" has become "Audio clips\" above, which makes the playlist
  // folder "Audio clips\Playlists".
  if (playlist.empty() && playlistsEnabled_) {
    playlist = music;
    if (folderNames) {
      if (!playlist.empty() && playlist.back() != u'\\') playlist.push_back(u'\\');
      playlist += u"Playlists";
    }
  }
  DropTrailingBackslash(&playlist);
  playlistFolder_ = playlist;

  if (platformLevel_ >= 21 && platformLevel_ <= 29) {
    // The small margin lets a version of 1.45 pass even when its floating-point value comes out a
    // hair below the constant.
    metadataCommand_ = ServiceVersion() >= kMetadataServiceVersion - 1e-9;
    // The configuration service tells "NotSupported" apart from everything else only; a
    // phone that names no media data store at all answers the session's open with
    // 0x80700505, which falls back to folder browsing.
    mediaSession_ = SUCCEEDED(CheckMediaDs());
  } else {
    mediaSession_ = false;
  }
}

// Carries one synchronization from listing to settlement. An error or cancel during the listing
// returns after the final waits, before the store is begun or ended. Later errors skip the
// remaining phases but still reach EndSync and StoreClosed, so that the store learns how the run
// ended.
HRESULT CFileSystemHandler::Run(ConnMLPackageNotify& transport, DWORD options,
                                const MediaSession& session) {
  CPhoneFiles files(transport, objects_.createRequest, 0);
  PrepareDevice(files);
  // The flag depends on the platform level, which is known only after PrepareDevice has talked to
  // the phone through this same object.
  files.SetFinalFlag(platformLevel_ >= 15 && platformLevel_ <= 19 ? 1 : 0);

  {
    platform::Bstr name;
    DWORD type = 0, provider = 0, context = 0;
    mediaStore_->GetStoreInfo(&type, &name, &provider, &context);
    // These values are kept because GetStoreInfo of this handler answers the session from them.
    CAutoLock hold(lock_);
    storeType_ = type;
    deviceStoreName_ = name.str();
    dataProviderId_ = provider;
    contextValue_ = context;
  }
  // The result counts as a failure until EndSync or StoreClosed brings the session's own.
  // ListingDoneLocked reads it and, while it is a failure, does not treat records reported by the
  // phone's media store as gone.
  sessionResult_.store(ORB_E_SYSTEM_CALL);
  {
    CAutoLock hold(lock_);
    sessionAnchor_.clear();
  }
  // Posted ahead of any listing task, because it loads the cached records against which the listed
  // files are compared. Without it every file would look new.
  HRESULT hr = Post(kFsTaskNewSession);
  if (FAILED(hr)) return hr;

  shouldListChanges_ = mediaStore_->ShouldListChanges();
  const bool needsFull = mediaStore_->NeedsFullListing();

  ListingPhone phone;
  phone.platformLevel = platformLevel_;
  phone.metadataCommand = metadataCommand_;
  phone.phoneTimeIsUtc = phoneTimeIsUtc_;
  phone.model = Model();
  Listing listing(*this, files, phone);
  PendingPlaylistFolder playlistFolder{playlistFolder_, false};
  CRootFolders::Refresh refresh;
  refresh.listRoots = shouldListChanges_ || needsFull;
  refresh.fullListing = needsFull;
  refresh.options = options;
  refresh.previousOptions = previousOptions_;
  // An empty path lists the root level. Only its folders matter here; files found beside them go
  // into `none` and are dropped.
  refresh.rootListing = [&](std::vector<DeviceFolder>* roots) {
    std::vector<ListedFile> none;
    return orbpim::ListFolder(files, u"", phone, roots, &none);
  };
  // The walk tells of a cancel through a flag. Passing it on to Cancel makes the IsCancelled
  // checks after the refresh take effect.
  refresh.listTree = [&](std::u16string_view path) -> HRESULT {
    bool cancelled = false;
    const HRESULT tree = ListFolderTree(listing, phone, path, &playlistFolder, &cancelled);
    if (cancelled) Cancel();
    return tree;
  };
  hr = roots_.RefreshRootFolders(refresh, phone, &playlistFolder);
  const bool listingStarted = refresh.listRoots;
  if (FAILED(hr) || IsCancelled()) {
    FinalWaits(listingStarted);
    return IsCancelled() ? ORB_E_CANCELLED : hr;
  }

  // All bits of kOptionsBrowseOnly must be set to rule out the session; if a single one is
  // missing, the session is still tried.
  bool browsing = !mediaSession_ || (options & kOptionsBrowseOnly) == kOptionsBrowseOnly;
  if (!browsing) {
    // The session's reports name files by the phone's ids, which only the records the
    // worker loaded and listed translate.
    WaitForWorker();
    const HRESULT run = session ? session(*this) : ORB_E_UNEXPECTED;
    // These two codes mean a fallback and not a failure: hr stays good and the run goes on by
    // browsing. Any other error ends up in hr, which skips the phases below.
    if (run == ORB_E_PHONE_STORE_NOT_FOUND || run == ORB_E_FIRST_PACKAGE) {
      mediaSession_ = false;
      browsing = true;
    } else if (FAILED(run)) {
      hr = run;
    }
  }
  if (browsing) {
    // Without a session nobody else opens the store, so this is done here with a fixed anchor. The
    // answers go into the same members that BeginSync of this handler fills, and fullListing_
    // later steers ListingDoneLocked.
    bool format = false, full = false;
    hr = mediaStore_->BeginSync(true, platform::Bstr(kFolderBrowsingAnchor), &format, &full);
    anchorPresent_ = true;
    fullListing_.store(full);
    formatWanted_ = format;
  }

  if (SUCCEEDED(hr) && IsCancelled()) hr = ORB_E_CANCELLED;
  if (SUCCEEDED(hr)) hr = RunMetadataPhase(files);
  if (SUCCEEDED(hr) && !IsCancelled()) hr = DeleteOnPhone(files);
  if (SUCCEEDED(hr) && !IsCancelled()) hr = UploadPlaylists(files);
  // Deletions and uploads can end with S_OK although a cancel arrived meanwhile. This turns it
  // into an error before the store is told the outcome.
  if (SUCCEEDED(hr) && IsCancelled()) hr = ORB_E_CANCELLED;

  FinalWaits(listingStarted);
  // Now the media store settles its listing (a full one drops what nobody reported) and
  // keeps its state as after a session of its own.
  std::u16string anchor = kFolderBrowsingAnchor;
  if (!browsing) {
    CAutoLock hold(lock_);
    anchor = sessionAnchor_;
  }
  // The first failure wins: an error of this run comes before the session's result, and that
  // before the result of EndSync. If hr is good but the session failed, the store gets the
  // session's error in both calls, and Run returns what EndSync answered.
  const HRESULT closed = browsing ? hr : sessionResult_.load();
  const HRESULT ended = mediaStore_->EndSync(FAILED(hr) ? hr : closed);
  mediaStore_->StoreClosed(FAILED(hr) ? hr : FAILED(closed) ? closed : ended,
                           platform::Bstr(anchor));
  if (SUCCEEDED(hr)) hr = ended;
  // Posted last, since it empties both maps, and the steps above still need the records in them.
  Post(kFsTaskCleanUp);
  return hr;
}

// Waits until the worker has settled the listing and reached the last task. Both waits are
// bounded, and a failed post skips its wait because no signal would follow. When no listing was
// started, the listing task is left out: records are then unconfirmed only because nobody looked,
// and that must not count as deletion.
void CFileSystemHandler::FinalWaits(bool listingStarted) {
  if (!listingStarted) {
    if (SUCCEEDED(Post(kFsTaskTransfersDone))) WaitForSingleObject(sessionEnd_, kSessionEndWaitMs);
    return;
  }
  if (SUCCEEDED(Post(kFsTaskListingDone))) WaitForSingleObject(listingDone_, kListingDoneWaitMs);
  if (SUCCEEDED(Post(kFsTaskTransfersDone))) WaitForSingleObject(sessionEnd_, kSessionEndWaitMs);
}

// Polls until the posted tasks are done or the time limit is reached. It reports neither outcome,
// so the caller goes on in both cases.
void CFileSystemHandler::WaitForWorker() {
  const ULONGLONG end = GetTickCount64() + kWorkerCatchUpWaitMs;
  while (!WorkerCaughtUp() && GetTickCount64() < end) Sleep(1);
}

HRESULT CFileSystemHandler::Post(DWORD kind, std::vector<MediaRecord> records,
                                 std::u16string folder) {
  Item task(new CNtfDataFS);
  task->kind = kind;
  task->records = std::move(records);
  task->folder = std::move(folder);
  // Counted before the task is queued: a quick worker could otherwise raise processed_ beyond
  // posted_. A failed post takes the count back, or the worker would never seem to have caught up.
  posted_.fetch_add(1);
  const HRESULT hr = CMOSAOperation<CNtfDataFS>::Post(task);
  if (FAILED(hr)) posted_.fetch_sub(1);
  return hr;
}

// ---- Metadata phase --------------------------------------------------------------------

HRESULT CFileSystemHandler::RunMetadataPhase(CPhoneFiles& files) {
  // The listing is over when this phase starts, so once the worker has worked off every
  // task posted so far and nothing is pending, no record can join any more.
  for (;;) {
    // Checked before each record, so a cancel takes effect between two files. Records still
    // waiting then are handed over by ListingDoneLocked without metadata.
    if (IsCancelled()) return ORB_E_CANCELLED;
    MediaRecord record;
    bool taken = false;
    {
      // The record is moved out under the lock, but the slow request to the phone runs without it,
      // so the worker can carry on meanwhile.
      CAutoLock hold(lock_);
      if (!pending_.empty()) {
        record = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
        taken = true;
      }
    }
    if (!taken) {
      // Between the look at pending_ above and this check, the worker may have finished a task
      // that added a record. The map is therefore looked at once more, and only an empty one ends
      // the loop.
      if (WorkerCaughtUp()) {
        CAutoLock hold(lock_);
        if (pending_.empty()) break;
        continue;
      }
      Sleep(1);
      continue;
    }
    bool fromPhone = false;
    const HRESULT fetched = FetchMetadata(files, &record, &fromPhone);
    // The record is posted even when the fetch failed or was cancelled, so that the store can
    // still get the file with whatever metadata it has.
    if (fetched == ORB_E_CANCELLED) Cancel();
    const DWORD kind = fromPhone ? kFsTaskPhoneMetadata : kFsTaskFileMetadata;
    std::vector<MediaRecord> one;
    one.push_back(std::move(record));
    Post(kind, std::move(one));
    if (mediaStore_->ReportProgress(kProgressListingStep) == ORB_E_CANCELLED) Cancel();
  }
  SetEvent(metadataDone_);
  return S_OK;
}

// Tries the phone's metadata command first and reads the file itself if that yields nothing
// usable. The flag fromPhone tells the caller which of the two filled the record. On failure the
// record remains usable but may lack metadata.
HRESULT CFileSystemHandler::FetchMetadata(CPhoneFiles& files, MediaRecord* record,
                                          bool* fromPhone) {
  const DWORD format = RecordFormatCode(*record);
  const std::u16string folder(record->devicePath.str()), name(record->fileName.str());
  const LONGLONG size = record->fileSize;
  bool phoneSaysReadFile = false;

  if (metadataCommand_ && (format & kFormatPhoneMetadata) != 0) {
    std::vector<BYTE> answer;
    if (SUCCEEDED(files.RequestMetadata(folder, name, &answer)) && !answer.empty()) {
      const HRESULT applied = ApplyDeviceMetadata(*this, record, answer, nullptr);
      // The phone leaves mid-sized images to the PC (its answer reads 0x2000000 here).
      if (applied != kReadFileInstead) {
        *fromPhone = true;
        return applied;
      }
      phoneSaysReadFile = true;
    }
  }

  // Stays in place when neither source applies to the format; the end of the method then stores
  // error metadata and returns S_OK.
  HRESULT hr = ORB_E_WRONG_FORMAT;
  if ((format & kFormatPcMetadata) != 0) {
    const DWORD head = medium_ == kFastMedium ? kFileHeadBytesFastMedium : kFileHeadBytes;
    const bool jpeg = IsJpeg(format);
    // Decides between the whole file and its head. Files up to twice the head length and playlists
    // are always read whole. Beyond that, a PNG of 1,500,000 bytes is read whole, a JPEG of that
    // size only at level 16 or after the phone told the PC to read it, and a JPEG of 2,500,000
    // bytes only at level 16.
    const bool whole = (platformLevel_ == 16 && jpeg && size < 3000000) ||
                       size <= 2 * static_cast<LONGLONG>(head) || IsPlaylist(format) ||
                       (jpeg && size < 100000) || (IsGifOrPng(format) && size < 2000000) ||
                       (jpeg && size < 2000000 && phoneSaysReadFile);
    std::vector<BYTE> bytes;
    if (whole) {
      hr = files.ReadFile(folder, name, &bytes);
    } else {
      // Progress goes to the media store; every piece is parsed, so that a song whose tags
      // run past the head is read on (ItemDataChunk).
      ConnMLCmdTransfer reader(*this);
      // ItemDataChunk parses the arriving pieces against this record, so it is set for exactly the
      // duration of the head read. The pointer belongs to the caller and must not stay behind.
      headRecord_ = record;
      hr = files.ReadFileHead(folder, name, head, &reader, &bytes);
      headRecord_ = nullptr;
      // A head read that broke off may still hold the tags, so the bytes received are parsed all
      // the same. Only a cancel is kept as an error.
      if (!bytes.empty() && hr != ORB_E_CANCELLED) hr = S_OK;
    }
    bool wholeRead = whole && SUCCEEDED(hr);
    if (SUCCEEDED(hr)) {
      record->fileData = platform::HeapBlockCopy(bytes.size(), bytes.data());
      record->fileDataLength = static_cast<LONGLONG>(bytes.size());
      DWORD needed = 0;
      hr = ExtractRecordMetadata(record, &needed, Paths());
      // One second attempt is made. If the first read brought 1000 bytes and 5000 are needed, a
      // file of 9000 bytes gets a head read of 5000, while one of 4000 is read completely. The
      // second parse passes no `needed`, so there is no third round.
      if (needed > bytes.size() && !whole) {
        // The head told what more is needed: the whole small image, or the rest of a tag.
        std::vector<BYTE> more;
        const HRESULT again = static_cast<LONGLONG>(needed) >= size
                                  ? files.ReadFile(folder, name, &more)
                                  : files.ReadFileHead(folder, name, needed, nullptr, &more);
        // A second read that brought no more than the first is ignored, and the first result
        // stands. Otherwise the old metadata is cleared so the parse starts afresh on the longer
        // data.
        if (more.size() > bytes.size()) {
          wholeRead = static_cast<LONGLONG>(more.size()) >= size && SUCCEEDED(again);
          record->metadata.reset();
          record->metadataLength = 0;
          record->fileData = platform::HeapBlockCopy(more.size(), more.data());
          record->fileDataLength = static_cast<LONGLONG>(more.size());
          hr = ExtractRecordMetadata(record, nullptr, Paths());
        }
      }
    }
    // The bytes stay with the record only if they are the complete file and the format is marked
    // final. A mere head is released, so it cannot be taken for the file's content.
    const bool keep = wholeRead &&
                      (RecordFormatCode(*record) & kFormatFinalMetadata) != 0;
    if (!keep) {
      record->fileData.reset();
      record->fileDataLength = 0;
    }
  }
  // These errors concern the single file, not the synchronization. They are noted in the record,
  // unless metadata was already found, and reported as success; other errors go back to the
  // caller.
  if (IsOneOf(hr, {ORB_E_NOT_FOUND, ORB_E_WRONG_FORMAT, ORB_E_TRANSPORT_OBJECT_UNAVAILABLE})) {
    if (!record->metadata) StoreErrorMetadata(record, hr);
    hr = S_OK;
  }
  return hr;
}

// ---- Deletions and playlists -----------------------------------------------------------

HRESULT CFileSystemHandler::DeleteOnPhone(CPhoneFiles& files) {
  // Every id the store wants deleted is answered through DeleteResult. One without a cached folder
  // and name gets ORB_E_NOT_FOUND without a request to the phone.
  std::vector<ULONGLONG> ids;
  HRESULT hr = mediaStore_->GetDeleteIds(&ids);
  if (FAILED(hr)) return hr;
  for (ULONGLONG id : ids) {
    std::u16string folder, name;
    {
      // Folder and name are copied out under the lock, which is released before the request, so
      // the worker is not held up by the phone.
      CAutoLock hold(lock_);
      auto it = items_.find(static_cast<LONGLONG>(id));
      if (it != items_.end()) {
        folder = it->second.devicePath.str();
        name = it->second.fileName.str();
      }
    }
    HRESULT result = ORB_E_NOT_FOUND;
    if (!folder.empty() && !name.empty()) {
      result = files.DeleteFile(folder, name);
      // The file is gone already.
      if (IsOneOf(result, {ORB_E_MEDIA_ROW_MISMATCH, ORB_E_FOLDER_NOT_FOUND,
                           ORB_E_RECEIVED_80500001, ORB_E_UNMAPPED_RESULT}))
        result = S_OK;
      // The record must go now: the closing listing task would otherwise hand it to the store
      // again in a full listing.
      if (SUCCEEDED(result)) {
        CAutoLock hold(lock_);
        items_.erase(static_cast<LONGLONG>(id));
      }
    }
    // If the store refuses a result, the remaining deletions are left undone, but the method still
    // returns S_OK and the run continues with the playlists.
    if (FAILED(mediaStore_->DeleteResult(id, result))) break;
  }
  return S_OK;
}

HRESULT CFileSystemHandler::UploadPlaylists(CPhoneFiles& files) {
  if (!playlistsEnabled_) return S_OK;
  std::vector<ConnMLPendingData> changed, created;
  mediaStore_->GetPendingData(false, &changed);
  mediaStore_->GetPendingData(true, &created);
  // Moves the contents out of the pending list, so each list can be converted only once.
  auto queued = [](std::vector<ConnMLPendingData>& from) {
    std::vector<QueuedPlaylist> out;
    for (ConnMLPendingData& p : from) out.push_back({p.id, std::move(p.content)});
    return out;
  };
  PlaylistUploads uploads;
  uploads.paths = Paths();
  uploads.playlistFolder = playlistFolder_;
  uploads.platformLevel = platformLevel_;
  // Builds a file record from the text just written, so the new playlist need not be listed or
  // read back from the phone. The worker then treats it like any file whose metadata was fetched.
  uploads.post = [&](WrittenPlaylist&& written) {
    MediaRecord record;
    record.uid = static_cast<LONGLONG>(written.itemId);
    record.folderUid = kCategoryPlaylists;
    record.fileName = platform::Bstr(written.fileName);
    record.fileType = platform::Bstr(u"m3u");
    record.devicePath = platform::Bstr(written.deviceFolder);
    record.fileSize = static_cast<LONGLONG>(written.file.size());
    record.attributes =
        static_cast<LONGLONG>((static_cast<ULONGLONG>(kFormatM3u) << 32) | kPermAll);
    record.fileData = platform::HeapBlockCopy(written.file.size(), written.file.data());
    record.fileDataLength = static_cast<LONGLONG>(written.file.size());
    ExtractRecordMetadata(&record, nullptr, Paths());
    record.state = kMediaStateNew;
    std::vector<MediaRecord> one;
    one.push_back(std::move(record));
    Post(kFsTaskFileMetadata, std::move(one));
  };
  uploads.knownFile = [&](ULONGLONG id, std::u16string* folder, std::u16string* name) {
    CAutoLock hold(lock_);
    auto it = items_.find(static_cast<LONGLONG>(id));
    if (it == items_.end()) return false;
    *folder = it->second.devicePath.str();
    *name = it->second.fileName.str();
    return true;
  };
  // Changed playlists already have an id in the store, so their result goes to ReplaceResult. The
  // callback is replaced further down, before the new ones are uploaded.
  uploads.report = [&](ULONGLONG id, ULONGLONG, HRESULT result) {
    return mediaStore_->ReplaceResult(id, result);
  };
  HRESULT hr = UploadChangedPlaylists(files, queued(changed), uploads, roots_);
  if (FAILED(hr)) return hr;
  // New playlists are answered by their create key together with the new id, cut into two halves:
  // 0x0000000100000002 is passed as low 2 and high 1.
  uploads.report = [&](ULONGLONG key, ULONGLONG newId, HRESULT result) {
    return mediaStore_->CreateResult(static_cast<DWORD>(key), static_cast<DWORD>(newId),
                                     static_cast<DWORD>(newId >> 32), result);
  };
  return UploadNewPlaylists(files, queued(created), uploads);
}

// ---- Worker ----------------------------------------------------------------------------

HRESULT CFileSystemHandler::ProcessTask(Item task) {
  // The destructor counts the task on every way out, an exception included. It is declared before
  // the lock and so runs after the unlock: once the count shows a task as done, its changes to the
  // maps are complete.
  struct Count {
    std::atomic<std::size_t>& processed;
    ~Count() { processed.fetch_add(1); }
  } count{processed_};
  CAutoLock hold(lock_);
  // Only the low byte picks the branch, so item tasks that differ in higher bits meet in
  // ItemLocked, which looks at the full kind again. For instance, 0x103 and 0x203 would both
  // select 3.
  switch (task->kind & 0xFF) {
    case kFsTaskNewSession: NewSessionLocked(); break;
    case kFsTaskFolderFiles: FolderFilesLocked(*task); break;
    case kFsTaskItem: ItemLocked(*task); break;
    case kFsTaskListingDone: ListingDoneLocked(); break;
    case kFsTaskTransfersDone: SetEvent(sessionEnd_); break;
    case kFsTaskCleanUp:
      items_.clear();
      pending_.clear();
      break;
    default: break;
  }
  return S_OK;
}

// A category that is not listed leaves the bit at 0, so its metadata is never skipped.
bool CFileSystemHandler::SkipsMetadataOf(LONGLONG category) const {
  DWORD bit = 0;
  switch (category) {
    case kCategoryImages: bit = kOptionSkipImageMetadata; break;
    case kCategoryVideos: bit = kOptionSkipVideoMetadata; break;
    case kCategorySongs: bit = kOptionSkipSongMetadata; break;
    case kCategoryPlaylists: bit = kOptionSkipPlaylistMetadata; break;
    default: break;
  }
  return (options_ & bit) != 0;
}

// Gives one record to the store; the caller must hold lock_. A copy is packed, so the original
// stays intact for items_. A cancel answered by the store is recorded here as well as returned.
HRESULT CFileSystemHandler::HandOverLocked(const MediaRecord& record) {
  platform::HeapBlock block = PackMediaRecord(CopyMediaRecord(record));
  if (!block) return ORB_E_ALLOCATION;
  const HRESULT hr = mediaStore_->ItemFromPhone(static_cast<ULONGLONG>(record.uid),
                                                static_cast<DWORD>(record.folderUid),
                                                kMediaRecordContent, kMediaRecordContentLength,
                                                &block);
  // A store that left the block unread: the record's texts must not leak with it.
  UnpackMediaRecord(&block, kMediaRecordContentLength);
  if (hr == ORB_E_CANCELLED) Cancel();
  return hr;
}

void CFileSystemHandler::NewSessionLocked() {
  items_.clear();
  pending_.clear();
  mediaStore_->RefreshMediaRecords(&items_);
  // Every cached record starts out in doubt. The listing clears the mark on files it finds
  // unchanged, and ListingDoneLocked decides about those still marked.
  for (auto& [id, record] : items_) record.state = kMediaStateUnconfirmed;
}

void CFileSystemHandler::FolderFilesLocked(CNtfDataFS& task) {
  for (MediaRecord& file : task.records) {
    auto known = items_.find(file.uid);
    // Same size and practically the same time: the file counts as unchanged, so it is confirmed
    // without a report to the store and without fetching metadata.
    if (known != items_.end() && known->second.fileSize == file.fileSize &&
        IsUnchangedFileTime(known->second.modifiedTime, file.modifiedTime)) {
      known->second.state &= ~kMediaStateUnconfirmed;
      continue;
    }
    // Unreadable files are passed over. A cached record under the same id is not touched and
    // therefore stays unconfirmed.
    if ((file.attributes & kPermRead) == 0) continue;
    const DWORD format = RecordFormatCode(file);
    file.state = kMediaStateNew;
    const bool hasSource = (format & (kFormatPhoneMetadata | kFormatPcMetadata)) != 0;
    // Nothing more is to be fetched for this file, so it goes to the store at once. The hand-over
    // must come before the move, which empties `file`.
    if (!hasSource || SkipsMetadataOf(file.folderUid)) {
      HandOverLocked(file);
      items_[file.uid] = std::move(file);
      continue;
    }
    // The file is kept twice: items_ makes it known to lookups right away, while pending_ holds
    // the copy that RunMetadataPhase takes out and completes.
    items_[file.uid] = CopyMediaRecord(file);
    pending_[file.uid] = std::move(file);
  }
}

void CFileSystemHandler::ItemLocked(CNtfDataFS& task) {
  if (task.kind == kFsTaskPhoneItem) {
    // An item of the phone's media data store: its content is the song's tags or the
    // playlist's text.
    for (MediaRecord& record : task.records) {
      bool emptyVirtual = false;
      const HRESULT hr = ApplyMediaItem(
          &record, std::span<const BYTE>(task.content.get(), task.content ? task.contentLength : 0),
          &emptyVirtual);
      // Items whose content cannot be applied, and empty virtual ones, are dropped without a
      // report to the store.
      if (FAILED(hr) || emptyVirtual) continue;
      // The listing found the same file new or changed in this session and hands it over
      // itself: the store takes one report of a file per session. Only the phone's id
      // joins it.
      if (auto listed = items_.find(record.uid);
          listed != items_.end() && listed->second.state == kMediaStateNew) {
        listed->second.version = record.version;
        // The waiting copy replaces the one in items_ once its metadata is there, so it needs the
        // phone's id too, or the id would be lost.
        if (auto waiting = pending_.find(record.uid); waiting != pending_.end())
          waiting->second.version = record.version;
        continue;
      }
      record.state = kMediaStateNew;
      if (record.attributes == 0)
        record.attributes = static_cast<LONGLONG>(kPermAll);
      if (HandOverLocked(record) == ORB_E_CANCELLED) return;
      items_[record.uid] = std::move(record);
    }
    return;
  }
  // Records back from the metadata phase, and playlists just uploaded. Each one overwrites the
  // bare copy that the listing may have left in items_.
  for (MediaRecord& record : task.records) {
    record.state = kMediaStateNew;
    if (HandOverLocked(record) == ORB_E_CANCELLED) return;
    items_[record.uid] = std::move(record);
  }
}

// Settles the listing. In a full one, each surviving record is reported once and missing files go
// unmentioned, because the store drops what it did not hear of. Otherwise unchanged files go
// unmentioned and missing ones are reported as deleted.
void CFileSystemHandler::ListingDoneLocked() {
  // Records are left here only when the metadata phase did not get to them, for example after a
  // cancel. They are handed over without metadata.
  for (auto& [id, record] : pending_) {
    HandOverLocked(record);
    items_[id] = std::move(record);
  }
  pending_.clear();
  const bool full = fullListing_.load();
  const HRESULT session = sessionResult_.load();
  const bool allBits = (options_ & kOptionsBrowseOnly) == kOptionsBrowseOnly;
  for (auto it = items_.begin(); it != items_.end();) {
    MediaRecord& record = it->second;
    if ((record.state & kMediaStateUnconfirmed) == 0) {
      // New records were handed over when they were found, so a full listing adds only the
      // unchanged ones.
      if (full && record.state != kMediaStateNew) HandOverLocked(record);
      ++it;
      continue;
    }
    // A record the phone's media data store reported carries the phone's id; the session
    // reports its deletion, and a listing that skips its folder says nothing about it.
    const bool fromMediaStore = record.version != 0;
    bool gone = false;
    // While a media session is in use, a record it reported may be judged by the folders only if
    // the session succeeded, the listing is full and not all browse-only bits are set. In every
    // other case it stays.
    if (!(fromMediaStore && mediaSession_ && (FAILED(session) || !full || allBits))) {
      const std::u16string_view path = record.devicePath.str();
      if (path.size() < 2) {
        gone = true;
      } else {
        const WORD key = CRootFolders::KeyOf(path);
        const DeviceFolder* root = nullptr;
        // Among roots with the same key, the first whose path begins the record's path is taken;
        // failing that, the first with that key. With roots "E:\Music" and "E:\Video" under one
        // key, "E:\Video\a" picks the second and "E:\Other" the first.
        for (const auto& [rootKey, folder] : roots_.roots()) {
          if (rootKey.first != key) continue;
          const bool holds = path.substr(0, folder.path.size()) == folder.path;
          if (root == nullptr || holds) root = &folder;
          if (holds) break;
        }
        // A missing file is believed only if its root was really listed this time or no longer
        // exists. A root that was skipped or failed proves nothing, so its records stay.
        gone = root == nullptr || root->state == kRootListed;
      }
    }
    if (!gone) {
      if (full) HandOverLocked(record);
      ++it;
      continue;
    }
    // The id is copied first, because erasing the entry destroys the record it is read from.
    const auto uid = static_cast<ULONGLONG>(record.uid);
    it = items_.erase(it);
    if (!full) mediaStore_->ItemDeletedOnPhone(uid);
  }
  SetEvent(listingDone_);
}

// ---- ConnMLCmdNotify -------------------------------------------------------------------

HRESULT CFileSystemHandler::GetStoreInfo(DWORD* storeType, platform::Bstr* deviceStoreName,
                                         DWORD* dataProviderId, DWORD* contextValue) {
  return Guard([&] {
    CheckPointer(storeType);
    CheckPointer(deviceStoreName);
    CheckPointer(dataProviderId);
    CheckPointer(contextValue);
    CAutoLock hold(lock_);
    *storeType = storeType_;
    *deviceStoreName = platform::Bstr(deviceStoreName_);
    *dataProviderId = dataProviderId_;
    *contextValue = contextValue_;
    // The state of an earlier exchange is reset here. Until BeginSync brings the store's answer,
    // the listing counts as full and the session as failed.
    sessionResult_.store(ORB_E_SYSTEM_CALL);
    anchorPresent_ = true;
    fullListing_.store(true);
    formatWanted_ = false;
  });
}

// The session's end is the media store's only once the files it did not report have been
// listed and handed over (Run): a full listing settled now would drop them.
HRESULT CFileSystemHandler::EndSync(HRESULT sessionResult) {
  sessionResult_.store(sessionResult);
  return S_OK;
}

// The result and anchor are only kept. Run passes them to the store after the worker has settled
// the listing.
HRESULT CFileSystemHandler::StoreClosed(HRESULT result, platform::Bstr anchor) {
  sessionResult_.store(result);
  CAutoLock hold(lock_);
  sessionAnchor_ = anchor.str();
  return S_OK;
}

// The store decides; its answers are kept as well as returned, since the worker needs to know
// whether the listing is full. A null pointer leaves the kept value as it was.
HRESULT CFileSystemHandler::BeginSync(bool anchorPresent, platform::Bstr anchor, bool* formatFlag,
                                      bool* fullListing) {
  const HRESULT hr = mediaStore_->BeginSync(anchorPresent, std::move(anchor), formatFlag,
                                            fullListing);
  anchorPresent_ = anchorPresent;
  if (fullListing != nullptr) fullListing_.store(*fullListing);
  if (formatFlag != nullptr) formatWanted_ = *formatFlag;
  return hr;
}

HRESULT CFileSystemHandler::SetOpenedStore(DWORD dataProviderId, BSTR storeName) {
  const HRESULT hr = mediaStore_->SetOpenedStore(dataProviderId, storeName);
  CAutoLock hold(lock_);
  dataProviderId_ = dataProviderId;
  // The length comes from the BSTR itself, so a name with embedded zero characters is kept whole;
  // a null name becomes an empty string.
  deviceStoreName_ = storeName ? std::u16string(storeName, SysStringLen(storeName)) : u"";
  return hr;
}

// Folders go straight to the store. Everything else becomes a task for the worker, so a good
// result means only that the item was queued, not that the store took it.
HRESULT CFileSystemHandler::ItemFromPhone(ULONGLONG itemId, DWORD parentId, const char* mimeType,
                                          DWORD contentLength, platform::HeapBlock* content) {
  if (mimeType != nullptr && std::strcmp(mimeType, kFolderMimeType) == 0)
    return mediaStore_->ItemFromPhone(itemId, parentId, mimeType, contentLength, content);
  return Guard([&]() -> HRESULT {
    Item task(new CNtfDataFS);
    task->kind = kFsTaskPhoneItem;
    task->parent = parentId;
    if (content != nullptr && *content && contentLength != 0) {
      // Ownership of the block passes to the task, which outlives this call.
      task->content = std::move(*content);
      task->contentLength = contentLength;
    }
    MediaRecord record;
    record.uid = static_cast<LONGLONG>(itemId);
    // This field keeps the phone's own id, by which ItemIdOfVersion later finds the record again.
    record.version = static_cast<LONGLONG>(itemId);
    record.folderUid = 0;
    task->records.push_back(std::move(record));
    posted_.fetch_add(1);
    const HRESULT hr = CMOSAOperation<CNtfDataFS>::Post(task);
    if (FAILED(hr)) posted_.fetch_sub(1);
    return hr;
  });
}

// This call and the ones down to SaveStoreFormat go to the store with their arguments unchanged.
HRESULT CFileSystemHandler::GetCreateBatches(std::vector<ConnMLBatch>* batches, DWORD* totalCount) {
  return mediaStore_->GetCreateBatches(batches, totalCount);
}
HRESULT CFileSystemHandler::CreateResult(DWORD createKey, DWORD newIdLow, DWORD newIdHigh,
                                         HRESULT result) {
  return mediaStore_->CreateResult(createKey, newIdLow, newIdHigh, result);
}
HRESULT CFileSystemHandler::GetReplaceBatches(std::vector<ConnMLBatch>* batches) {
  return mediaStore_->GetReplaceBatches(batches);
}
HRESULT CFileSystemHandler::ItemMovedOnPhone(ULONGLONG itemId, DWORD parentId) {
  return mediaStore_->ItemMovedOnPhone(itemId, parentId);
}
HRESULT CFileSystemHandler::DeleteAllResult(HRESULT result) {
  return mediaStore_->DeleteAllResult(result);
}
HRESULT CFileSystemHandler::GetMoveList(std::vector<std::pair<DWORD, DWORD>>* moves) {
  return mediaStore_->GetMoveList(moves);
}
HRESULT CFileSystemHandler::MoveResult(ULONGLONG itemId, HRESULT result) {
  return mediaStore_->MoveResult(itemId, result);
}
HRESULT CFileSystemHandler::SaveStoreFormat(const BYTE* document, DWORD length) {
  return mediaStore_->SaveStoreFormat(document, length);
}
HRESULT CFileSystemHandler::ReportProgress(DWORD stepKind) {
  if (IsCancelled()) return ORB_E_CANCELLED;
  const HRESULT hr = mediaStore_->ReportProgress(stepKind);
  if (hr == ORB_E_CANCELLED) Cancel();
  return hr;
}
bool CFileSystemHandler::ShouldListChanges() { return mediaStore_->ShouldListChanges(); }
bool CFileSystemHandler::NeedsFullListing() { return mediaStore_->NeedsFullListing(); }

// The session names the item by the phone's id, the store by its own, so the id is translated. The
// record stays, as the file still exists.
HRESULT CFileSystemHandler::ReplaceResult(ULONGLONG itemId, HRESULT result) {
  return mediaStore_->ReplaceResult(ItemIdOfVersion(itemId, false), result);
}

// Finds the record that carries the phone's id and returns the store's id for it. A version of 0
// means that no such id is known. If nothing matches, the id comes back unchanged. With `release`,
// the record is also removed from items_.
ULONGLONG CFileSystemHandler::ItemIdOfVersion(ULONGLONG id, bool release) {
  CAutoLock hold(lock_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->second.version == 0 || static_cast<ULONGLONG>(it->second.version) != id) continue;
    const auto itemId = static_cast<ULONGLONG>(it->first);
    if (release) items_.erase(it);
    return itemId;
  }
  return id;
}

// Releasing the record keeps ListingDoneLocked from reporting the same deletion a second time.
HRESULT CFileSystemHandler::ItemDeletedOnPhone(ULONGLONG itemId) {
  return mediaStore_->ItemDeletedOnPhone(ItemIdOfVersion(itemId, true));
}

HRESULT CFileSystemHandler::DeleteResult(ULONGLONG itemId, HRESULT result) {
  // The record is released only when the file is certainly off the phone; after any other result
  // it stays in items_.
  if (result == S_OK || result == ORB_E_ITEM_NOT_ON_PHONE) itemId = ItemIdOfVersion(itemId, true);
  return mediaStore_->DeleteResult(itemId, result);
}

HRESULT CFileSystemHandler::GetDeleteIds(std::vector<ULONGLONG>* ids) {
  if (ids == nullptr) return ORB_E_POINTER;
  // Entries the caller already had in the list lie before this index and are left alone.
  const std::size_t first = ids->size();
  const HRESULT hr = mediaStore_->GetDeleteIds(ids);
  if (FAILED(hr)) return hr;
  CAutoLock hold(lock_);
  for (std::size_t i = first; i < ids->size(); ++i) {
    auto it = items_.find(static_cast<LONGLONG>((*ids)[i]));
    if (it != items_.end() && it->second.version != 0) {
      (*ids)[i] = static_cast<ULONGLONG>(it->second.version);
      break;
    }
  }
  return S_OK;
}

// Tells the transfer how much of the song is needed; 0 asks for nothing more. With 1000 bytes
// received and 4000 needed, the answer is 4000; with 500000 or more needed, it is 0. The parse
// result is thrown away, because FetchMetadata parses the finished head itself.
HRESULT CFileSystemHandler::ItemDataChunk(DWORD length, const BYTE* data, DWORD* neededLength) {
  if (neededLength == nullptr) return ORB_E_POINTER;
  *neededLength = 0;
  // Set only during a head read by FetchMetadata; at other times the data passes without being
  // examined.
  const MediaRecord* record = headRecord_;
  if (record == nullptr || data == nullptr) return S_OK;
  return Guard([&]() -> HRESULT {
    MetadataRecord parsed;
    DWORD needed = 0;
    const HRESULT hr = ExtractMetadata(*record, RecordFormatCode(*record),
                                       std::span<const BYTE>(data, length), Paths(), &parsed,
                                       &needed);
    if (hr == ORB_E_NOT_FOUND && needed < kMaxChunkRequest && needed > length)
      *neededLength = needed;
    return S_OK;
  });
}

// Removes ids from the front of a list longer than 160, but only those whose record is already
// settled in this session. Of 200 ids with 50 settled, the first 40 settled ones go; of 170 with 5
// settled, 165 remain.
HRESULT CFileSystemHandler::FilterReadList(std::vector<DWORD>* ids) {
  if (ids == nullptr) return ORB_E_POINTER;
  CAutoLock hold(lock_);
  for (auto it = ids->begin(); ids->size() > kReadListLimit && it != ids->end();) {
    auto known = items_.find(static_cast<LONGLONG>(*it));
    const bool settled = known != items_.end() && known->second.state == kMediaStateNew &&
                         !known->second.fileName.str().empty() &&
                         !known->second.devicePath.str().empty() &&
                         (known->second.metadata || known->second.fileSize > 20);
    it = settled ? ids->erase(it) : it + 1;
  }
  return S_OK;
}

// This handler gets records and pending data from the media store and offers none itself, so both
// calls are refused.
HRESULT CFileSystemHandler::RefreshMediaRecords(std::map<LONGLONG, MediaRecord>*) {
  return ORB_E_UNEXPECTED;
}
HRESULT CFileSystemHandler::GetPendingData(bool, std::vector<ConnMLPendingData>*) {
  return ORB_E_UNEXPECTED;
}

}  // namespace orbpim
