// The file requests of the media store, sent through the access handler's ConML transport:
// the binary listing of a folder tree, file reads (also the probe of whether a name is
// taken), writes and deletes, and folder creation; and on top of them the binary tree
// listing and the upload of one playlist file under a free name.
//
// A file request names one file in one phone folder: the name must be a single path
// component (IsSafeListedName), so no request reaches outside the folder it names.
// Used on one thread at a time; the transport blocks each call until the phone answered.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/conml_transport.h"
#include "connectivity/conml_request.h"
#include "media/folder_listing.h"
#include "media/playlist.h"
#include "platform/owners.h"
#include "platform/types.h"

namespace orbpim {


inline constexpr DWORD kFileRequestTimeoutMs = 300000;
inline constexpr DWORD kFolderListingTimeoutMs = 240000;
inline constexpr DWORD kRootListingTimeoutMs = 30000;
inline constexpr DWORD kFolderProbeTimeoutMs = 100000;
inline constexpr DWORD kCapabilityTimeoutMs = 20000;
inline constexpr DWORD kMetadataTimeoutMs = 30000;
inline constexpr char16_t kMetadataCommand[] = u"METADATA:";
// The final flag of the binary listing request.
inline constexpr DWORD kBinaryListingFlags = 0x81;

class CPhoneFiles {
 public:
  using RequestFactory = std::function<HRESULT(IUnknown** request)>;

  // `transport` is lent for the object's life; `createRequest` makes the layer's request
  // object (by default CoCreateInstance of CLSID_ConmlRequest). `finalFlag` goes with every
  // request but the binary listing.
  CPhoneFiles(ConnMLPackageNotify& transport, RequestFactory createRequest, DWORD finalFlag);

  // The XML folder listing of `folderPath` (empty: the roots) into *listing.
  HRESULT RequestFolderListing(std::u16string_view folderPath, std::vector<BYTE>* listing);
  // The answer of "LISTP:-:" for `folderPath` into *answer.
  HRESULT RequestBinaryListing(std::u16string_view folderPath, std::vector<BYTE>* answer);
  // The whole file `name` of `folder`; ORB_E_INVALID_ARGUMENT for a name that is not one
  // path component.
  HRESULT ReadFile(std::u16string_view folder, std::u16string_view name, std::vector<BYTE>* bytes);
  HRESULT WriteFile(std::u16string_view folder, std::u16string_view name,
                    std::span<const BYTE> bytes);
  HRESULT DeleteFile(std::u16string_view folder, std::u16string_view name);
  // Whether the root `drive` ("E:") is there.
  HRESULT ProbeRoot(std::u16string_view drive);
  // Creates `folder`: a request for its last component in its parent.
  HRESULT CreateFolder(std::u16string_view folder);
  // The phone's capability answer: the request object's body after the request (VARIANT
  // as the layer's capability reader takes it) into *answer.
  HRESULT RequestCapability(platform::Variant* answer);
  // The phone's metadata answer for the file `name` in `folder` ("METADATA:" command).
  HRESULT RequestMetadata(std::u16string_view folder, std::u16string_view name,
                          std::vector<BYTE>* answer);
  // The first `wanted` bytes of file `name` in `folder` (more when `notify` asks for them;
  // may be null): everything the phone sent into *bytes.
  HRESULT ReadFileHead(std::u16string_view folder, std::u16string_view name, DWORD wanted,
                       ConnMLTransferNotify* notify, std::vector<BYTE>* bytes);
  // The final flag of later requests (it depends on the phone's platform level).
  void SetFinalFlag(DWORD flag) { finalFlag_ = flag; }

 private:
  HRESULT Send(std::u16string_view target, BSTR name, bool command, const VARIANT* body,
               DWORD operation, DWORD timeoutMs, DWORD flags, std::vector<BYTE>* answer);
  // The request object, reset, with `contentType` (may be null) and `name`; null on failure.
  platform::ComPtr<IConmlRequest> Prepare(const char16_t* contentType, BSTR name);

  ConnMLPackageNotify& transport_;
  RequestFactory createRequest_;
  DWORD finalFlag_;
  platform::ComPtr<IUnknown> request_;
};

// One XML folder listing of `path` (empty: the roots): subfolders and accepted files. The
// "K70-3RD" has fixed roots and a memory card "E:" when the probe finds one; its change
// marker is drawn anew each time, so the card is relisted now and then. The failures of
// the request and of ParseFolderListing.
HRESULT ListFolder(CPhoneFiles& files, std::u16string_view path, const ListingPhone& phone,
                   std::vector<DeviceFolder>* subfolders, std::vector<ListedFile>* listed);

// One binary listing of the tree below `folderPath`: each folder with accepted files is
// handed to `post`. The failures of the request and of ReadBinaryListing.
HRESULT ListFolderTreeBinary(CPhoneFiles& files, std::u16string_view folderPath,
                             const ListingPhone& phone,
                             const std::function<void(DeviceFolder&&)>& post);

// Writes `playlist` to the phone, with `findFreeName` under a free name first
// (playlist->fileName is updated and, when it changed, playlist->itemId recomputed). When
// the write finds no folder (ORB_E_FOLDER_NOT_FOUND) and `mayCreateFolder`, the folder is
// created and the write repeated. S_OK; the failures of FindFreePlaylistName and of the
// requests.
HRESULT UploadPlaylistFile(CPhoneFiles& files, WrittenPlaylist* playlist, bool mayCreateFolder,
                           bool findFreeName = true);

// One queued playlist of the media store: its create key (new ones) or item id (changed
// ones) and its item content.
struct QueuedPlaylist {
  ULONGLONG id = 0;
  std::vector<BYTE> content;
};

// What the uploads need of the file system handler.
struct PlaylistUploads {
  PlaylistPaths paths;
  std::u16string playlistFolder;  // where new playlists without folder go
  DWORD platformLevel = 0;
  // The outcome of one playlist for the media store (CreateResult with the create key and
  // the new item id, or ReplaceResult with the item id). ORB_E_CANCELLED stops the uploads.
  std::function<HRESULT(ULONGLONG queuedId, ULONGLONG newId, HRESULT result)> report;
  // A playlist now on the phone under a new id, to enter the cache like a listed file.
  std::function<void(WrittenPlaylist&&)> post;
  // The phone folder and file name under which item `id` is known; false when unknown.
  std::function<bool(ULONGLONG id, std::u16string* folder, std::u16string* name)> knownFile;
};

// Uploads the playlists that clients created. Each outcome goes to `report`; a failing
// playlist does not stop the others. S_OK, or ORB_E_CANCELLED from `report`.
HRESULT UploadNewPlaylists(CPhoneFiles& files, const std::vector<QueuedPlaylist>& queued,
                           const PlaylistUploads& uploads);
// Uploads the playlists that clients changed; a renamed playlist is written under a free
// name, its old file deleted and the root of its drive marked for relisting in `roots`.
HRESULT UploadChangedPlaylists(CPhoneFiles& files, const std::vector<QueuedPlaylist>& queued,
                               const PlaylistUploads& uploads, CRootFolders& roots);

}  // namespace orbpim
