// CFileSystemHandler: the synchronisation of the phone's media files (images, songs, videos,
// playlists) into the media files store. It keeps no items itself: it learns which files the
// phone holds, builds one media record per file, fills its metadata from the phone's
// "METADATA:" answer or from the head of the file, and hands each record to the media files
// store as if the phone had reported it (ItemFromPhone with a packed record,
// cache/media_record_block.h). Files that vanished are reported deleted; files that clients
// deleted are deleted on the phone; playlists that clients created or changed are written
// back.
//
// Two ways of learning the files, chosen per phone:
//   - media data store mode: a ConML sync session of the phone's media data store runs with
//     this handler as its store (ConnMLCmdNotify); it takes the item reports and forwards
//     most other callbacks to the media files store;
//   - folder browsing mode: the handler lists the phone's folders (media/folder_listing.h).
// A phone without a media data store (the open fails with 0x80700505 or 0x80700004) falls
// back to folder browsing.
//
// Threads. Synchronize runs on the access handler's sync worker and blocks until it is
// over; the records it posts are worked off in order by the handler's own worker thread
// (CMOSAOperation), which talks to the media files store. The media items map and the
// pending-metadata map are guarded by the handler's lock; three manual-reset events hand
// over between the threads (listing done, metadata done, session end). Every wait carries its
// time-out. Cancel may be called from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/conml_transport.h"
#include "cache/media_record_block.h"
#include "cache/records.h"
#include "conml/cmd_notify.h"
#include "media/device_metadata.h"
#include "media/folder_listing.h"
#include "media/phone_files.h"
#include "media/playlist.h"
#include "platform/owners.h"
#include "platform/types.h"
#include "runtime/auto_lock.h"
#include "runtime/operation.h"
#include "store/store_backend.h"
#include "syncml/conf_server_help.h"

namespace orbpim {

// One task of the handler's worker.
struct CNtfDataFS {
  DWORD kind = 0;
  std::u16string folder;            // kind 2: the listed folder
  std::vector<MediaRecord> records;
  DWORD parent = 0;                 // kind 0x10000004: the phone's item
  DWORD contentLength = 0;
  platform::HeapBlock content;
};

// Worker kinds; the low byte selects the branch.
inline constexpr DWORD kFsTaskNewSession = 1;
inline constexpr DWORD kFsTaskFolderFiles = 2;
inline constexpr DWORD kFsTaskItem = 4;
inline constexpr DWORD kFsTaskPhoneItem = 0x10000004;     // from the media data store
inline constexpr DWORD kFsTaskPhoneMetadata = 0x20000004; // metadata from the phone
inline constexpr DWORD kFsTaskFileMetadata = 0x40000004;  // metadata from the file's head
inline constexpr DWORD kFsTaskListingDone = 8;
inline constexpr DWORD kFsTaskTransfersDone = 0x10;
inline constexpr DWORD kFsTaskCleanUp = 0x20;

// Record states during a session.
inline constexpr LONGLONG kMediaStateNew = kMediaRecordChanged;
inline constexpr LONGLONG kMediaStateUnconfirmed = 0x10;

// Option bits of a synchronisation.
inline constexpr DWORD kOptionSkipImageMetadata = 0x100000;
inline constexpr DWORD kOptionSkipVideoMetadata = 0x200000;
inline constexpr DWORD kOptionSkipSongMetadata = 0x400000;
inline constexpr DWORD kOptionSkipPlaylistMetadata = 0x800000;
inline constexpr DWORD kOptionsBrowseOnly = 0x400000 | 0x800000 | 0x1000000;

// Waits and sizes.
inline constexpr DWORD kListingDoneWaitMs = 30000;
inline constexpr DWORD kSessionEndWaitMs = 15000;
// How long the media data store session waits for the worker to work off the listing.
inline constexpr DWORD kWorkerCatchUpWaitMs = 30000;
inline constexpr DWORD kFileHeadBytes = 16250;
inline constexpr DWORD kFileHeadBytesFastMedium = 65000;
inline constexpr DWORD kFastMedium = 3;

// The anchor the media files store keeps for folder browsing runs.
inline constexpr char16_t kFolderBrowsingAnchor[] = u"FolderBrowsing";

// Whether a listed time counts as the cached one: same year, month, day and minute, hour
// and second each at most one apart (a daylight-saving shift, a rounding phone).
bool IsUnchangedFileTime(LONGLONG cached, LONGLONG listed);

// What the handler takes from outside; tests pass their own.
struct FileSystemHandlerObjects {
  ConfServerHelp::Hooks configuration;     // the capability service
  CPhoneFiles::RequestFactory createRequest;  // the ConML request object
  CMOSAMetadata::DecoderFactory createDecoder;
};

class CFileSystemHandler final : public ConfServerHelp,
                                 public CMOSAOperation<CNtfDataFS>,
                                 public ConnMLCmdNotify,
                                 public CMOSAMetadata,
                                 public IFileSystemHandler {
 public:
  explicit CFileSystemHandler(FileSystemHandlerObjects objects = {});
  ~CFileSystemHandler() override;

  // IFileSystemHandler
  HRESULT Initialize(std::u16string_view deviceId) override;
  HRESULT Synchronize(ConnMLPackageNotify& transport, ConnMLCmdNotify* mediaStore, DWORD medium,
                      DWORD options, const MediaSession& session) override;
  void Cancel() override { cancelled_.store(true); }

  // What the device preparation found (for tests and diagnostics).
  DWORD PlatformLevel() const { return platformLevel_; }
  bool HasMetadataCommand() const { return metadataCommand_; }
  bool UsesMediaSession() const { return mediaSession_; }
  const std::u16string& PlaylistFolder() const { return playlistFolder_; }
  bool PlaylistsEnabled() const { return playlistsEnabled_; }

  // ConnMLCmdNotify, as the store of the media data store session.
  HRESULT GetStoreInfo(DWORD* storeType, platform::Bstr* deviceStoreName, DWORD* dataProviderId,
                       DWORD* contextValue) override;
  HRESULT EndSync(HRESULT sessionResult) override;
  HRESULT StoreClosed(HRESULT result, platform::Bstr anchor) override;
  HRESULT BeginSync(bool anchorPresent, platform::Bstr anchor, bool* formatFlag,
                    bool* fullListing) override;
  HRESULT SetOpenedStore(DWORD dataProviderId, BSTR storeName) override;
  HRESULT ItemFromPhone(ULONGLONG itemId, DWORD parentId, const char* mimeType,
                        DWORD contentLength, platform::HeapBlock* content) override;
  HRESULT GetCreateBatches(std::vector<ConnMLBatch>* batches, DWORD* totalCount) override;
  HRESULT CreateResult(DWORD createKey, DWORD newIdLow, DWORD newIdHigh, HRESULT result) override;
  HRESULT GetReplaceBatches(std::vector<ConnMLBatch>* batches) override;
  HRESULT ReplaceResult(ULONGLONG itemId, HRESULT result) override;
  HRESULT ItemDeletedOnPhone(ULONGLONG itemId) override;
  HRESULT ItemMovedOnPhone(ULONGLONG itemId, DWORD parentId) override;
  HRESULT GetDeleteIds(std::vector<ULONGLONG>* ids) override;
  HRESULT DeleteResult(ULONGLONG itemId, HRESULT result) override;
  HRESULT DeleteAllResult(HRESULT result) override;
  HRESULT GetMoveList(std::vector<std::pair<DWORD, DWORD>>* moves) override;
  HRESULT MoveResult(ULONGLONG itemId, HRESULT result) override;
  HRESULT SaveStoreFormat(const BYTE* document, DWORD length) override;
  HRESULT ReportProgress(DWORD stepKind) override;
  HRESULT ItemDataChunk(DWORD length, const BYTE* data, DWORD* neededLength) override;
  bool ShouldListChanges() override;
  bool NeedsFullListing() override;
  HRESULT FilterReadList(std::vector<DWORD>* ids) override;
  HRESULT RefreshMediaRecords(std::map<LONGLONG, MediaRecord>* records) override;
  HRESULT GetPendingData(bool creates, std::vector<ConnMLPendingData>* pending) override;

  // CMOSAOperation
  HRESULT ProcessTask(Item item) override;

 private:
  class Listing;

  HRESULT Run(ConnMLPackageNotify& transport, DWORD options, const MediaSession& session);
  void PrepareDevice(CPhoneFiles& files);
  HRESULT Post(DWORD kind, std::vector<MediaRecord> records = {}, std::u16string folder = {});
  HRESULT RunMetadataPhase(CPhoneFiles& files);
  HRESULT FetchMetadata(CPhoneFiles& files, MediaRecord* record, bool* fromPhone);
  HRESULT DeleteOnPhone(CPhoneFiles& files);
  HRESULT UploadPlaylists(CPhoneFiles& files);
  bool WorkerCaughtUp() const { return processed_.load() == posted_.load(); }
  // Until the worker has worked off every task posted so far, at most kWorkerCatchUpWaitMs.
  void WaitForWorker();
  bool IsCancelled() const { return cancelled_.load(); }
  void FinalWaits(bool listingStarted);
  PlaylistPaths Paths() const;

  // Worker branches (handler lock held).
  void NewSessionLocked();
  void FolderFilesLocked(CNtfDataFS& task);
  void ItemLocked(CNtfDataFS& task);
  void ListingDoneLocked();
  // ItemFromPhone of the media store with a copy of `record`.
  HRESULT HandOverLocked(const MediaRecord& record);
  bool SkipsMetadataOf(LONGLONG category) const;
  // The item id of the record whose phone id (version) is `id`, else `id` itself; with
  // `release` the record leaves the media items map.
  ULONGLONG ItemIdOfVersion(ULONGLONG id, bool release);

  const FileSystemHandlerObjects objects_;
  CCriticalSection lock_;

  // Set for one Synchronize.
  ConnMLPackageNotify* connection_ = nullptr;
  ConnMLCmdNotify* mediaStore_ = nullptr;
  DWORD medium_ = 0;
  std::atomic<bool> cancelled_{false};

  // The phone, from the device preparation.
  DWORD platformLevel_ = 0;
  bool phoneTimeIsUtc_ = false;
  bool metadataCommand_ = false;
  bool mediaSession_ = false;
  bool playlistsEnabled_ = true;
  std::u16string playlistFolder_;

  // The media store's info and the session's flags.
  DWORD storeType_ = 0;
  std::u16string deviceStoreName_;
  DWORD dataProviderId_ = 0;
  DWORD contextValue_ = 0;
  std::atomic<HRESULT> sessionResult_{ORB_E_SYSTEM_CALL};
  std::u16string sessionAnchor_;  // the phone's new anchor from the session's close (lock_)
  bool anchorPresent_ = false;
  std::atomic<bool> fullListing_{false};
  bool formatWanted_ = false;
  bool shouldListChanges_ = true;

  DWORD options_ = 0;
  DWORD previousOptions_ = 0;

  // Guarded by lock_.
  std::map<LONGLONG, MediaRecord> items_;
  std::map<LONGLONG, MediaRecord> pending_;
  CRootFolders roots_;

  HANDLE listingDone_ = nullptr;
  HANDLE metadataDone_ = nullptr;
  HANDLE sessionEnd_ = nullptr;
  std::atomic<std::size_t> posted_{0};
  std::atomic<std::size_t> processed_{0};

  // The record whose head is being read (the metadata phase's thread; ItemDataChunk reads
  // it from the transport's thread while that thread waits).
  const MediaRecord* headRecord_ = nullptr;
};

}  // namespace orbpim
