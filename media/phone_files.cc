/*
 * Talks to a phone by filling a ConML request object and passing it to a transport. The class
 * keeps one request object, which Prepare creates on first use and resets for each call, so two
 * calls on the same instance must not overlap. Send is the usual path from arguments to transport
 * and back to a byte vector; capability queries and partial reads call the transport themselves.
 * The free functions build on the class: they turn listings into folder and file records and
 * upload queued playlists one by one, reporting results through callbacks.
 */
#include "media/phone_files.h"

#include <new>
#include <random>
#include <utility>

#include "connectivity/conml_request.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/heap.h"
#include "store/text_crc.h"

namespace orbpim {
namespace {

// A command name: each unit's low byte, as the ConML request carries it.
platform::Bstr CommandName(std::u16string_view text) {
  // Each unit becomes one byte, so U+00E9 turns into E9 and the BSTR's byte length equals the
  // text's length in units. An odd count is therefore possible, which SysAllocStringByteLen
  // allows.
  std::string bytes(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<char>(text[i] & 0xFF);
  platform::Bstr name;
  name.Attach(SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size())));
  if (name.get() == nullptr) Raise(ORB_E_OUT_OF_MEMORY);
  return name;
}

}  // namespace

CPhoneFiles::CPhoneFiles(ConnMLPackageNotify& transport, RequestFactory createRequest,
                         DWORD finalFlag)
    : transport_(transport), createRequest_(std::move(createRequest)), finalFlag_(finalFlag) {
  if (!createRequest_) {
    createRequest_ = [](IUnknown** out) {
      return CoCreateInstance(CLSID_ConmlRequest, nullptr, CLSCTX_SERVER, IID_IUnknown,
                              reinterpret_cast<void**>(out));
    };
  }
}

// Returns the shared request ready for one call, or an empty pointer if creation or a setter
// fails, which callers turn into ORB_E_UNEXPECTED. A null content type or name is not set at all.
platform::ComPtr<IConmlRequest> CPhoneFiles::Prepare(const char16_t* contentType, BSTR name) {
  platform::ComPtr<IConmlRequest> request;
  if (!request_ && (FAILED(createRequest_(request_.put())) || !request_)) return request;
  if (FAILED(request_.As(&request)) || !request) return {};
  // The reset has to come before the setters, because the object may still carry values from the
  // call before.
  request->Reset();
  if (contentType != nullptr) {
    platform::Bstr type(contentType);
    if (FAILED(request->SetContentType(type.get()))) return {};
  }
  if (name != nullptr && FAILED(request->SetName(name))) return {};
  return request;
}

// Runs one request from start to end. With a null answer the transport gets null output pointers,
// so no reply bytes come back. If the request cannot be prepared, answer keeps its old content.
HRESULT CPhoneFiles::Send(std::u16string_view target, BSTR name, bool command,
                          const VARIANT* body, DWORD operation, DWORD timeoutMs, DWORD flags,
                          std::vector<BYTE>* answer) {
  platform::ComPtr<IConmlRequest> request =
      Prepare(command ? connectivity::kConmlContentType : nullptr, name);
  if (!request) return ORB_E_UNEXPECTED;
  if (body != nullptr && FAILED(request->SetBody(*body))) return ORB_E_UNEXPECTED;

  // A string_view need not end in a zero, so the target is copied. An empty one goes out as null.
  const std::u16string folder(target);
  DWORD length = 0;
  BYTE* bytes = nullptr;
  const HRESULT hr = transport_.SendRequest(
      folder.empty() ? nullptr : folder.c_str(), request_.get(), operation, timeoutMs, nullptr,
      answer != nullptr ? &length : nullptr, answer != nullptr ? &bytes : nullptr, 0, nullptr,
      flags);
  // Ownership is taken before the vector is filled, so the buffer is released even if assign
  // throws. The answer is replaced whatever hr says, so old bytes do not survive a failed call.
  const platform::HeapBlock owned(bytes);
  if (answer != nullptr) {
    answer->clear();
    if (owned) answer->assign(owned.get(), owned.get() + length);
  }
  return hr;
}

HRESULT CPhoneFiles::RequestFolderListing(std::u16string_view folderPath,
                                          std::vector<BYTE>* listing) {
  if (listing == nullptr) return ORB_E_POINTER;
  return Guard([&] {
    return Send(folderPath, nullptr, false, nullptr, kConnMLOperationFolderListing,
                folderPath.empty() ? kRootListingTimeoutMs : kFolderListingTimeoutMs, finalFlag_,
                listing);
  });
}

// The folder to list travels inside the command name, while the target is the fixed
// kConnMLRequestFolder. The flags also differ from the finalFlag_ used by the other requests.
HRESULT CPhoneFiles::RequestBinaryListing(std::u16string_view folderPath,
                                          std::vector<BYTE>* answer) {
  if (answer == nullptr) return ORB_E_POINTER;
  return Guard([&] {
    platform::Bstr name = CommandName(BinaryListingCommand(folderPath));
    return Send(kConnMLRequestFolder, name.get(), true, nullptr, kConnMLOperationWithAnswer,
                kFileRequestTimeoutMs, kBinaryListingFlags, answer);
  });
}

HRESULT CPhoneFiles::ReadFile(std::u16string_view folder, std::u16string_view name,
                              std::vector<BYTE>* bytes) {
  if (bytes == nullptr) return ORB_E_POINTER;
  if (!IsSafeListedName(name, false)) return ORB_E_INVALID_ARGUMENT;
  return Guard([&] {
    platform::Bstr file(name);
    return Send(folder, file.get(), false, nullptr, kConnMLOperationWithAnswer, kFileRequestTimeoutMs,
                finalFlag_, bytes);
  });
}

HRESULT CPhoneFiles::WriteFile(std::u16string_view folder, std::u16string_view name,
                               std::span<const BYTE> bytes) {
  if (!IsSafeListedName(name, false)) return ORB_E_INVALID_ARGUMENT;
  return Guard([&] {
    platform::Bstr file(name);
    platform::Variant body;
    Check(platform::MakeByteArrayVariant(bytes, body));
    return Send(folder, file.get(), false, body.get(), kConnMLOperationNoAnswer,
                kFileRequestTimeoutMs, finalFlag_, nullptr);
  });
}

HRESULT CPhoneFiles::DeleteFile(std::u16string_view folder, std::u16string_view name) {
  if (!IsSafeListedName(name, false)) return ORB_E_INVALID_ARGUMENT;
  return Guard([&] {
    platform::Bstr file(name);
    return Send(folder, file.get(), false, nullptr, kConnMLOperationFileDelete, kFileRequestTimeoutMs,
                finalFlag_, nullptr);
  });
}

HRESULT CPhoneFiles::ProbeRoot(std::u16string_view drive) {
  if (!IsSafeListedName(drive, true)) return ORB_E_INVALID_ARGUMENT;
  return Guard([&] {
    platform::Bstr name(drive);
    return Send({}, name.get(), false, nullptr, kConnMLOperationFolderProbe, kFolderProbeTimeoutMs,
                finalFlag_, nullptr);
  });
}

// Splits at the last backslash: E:\Music\Lists becomes parent E:\Music and name Lists. The request
// names that last level only. A path without a backslash has no parent to address and is refused.
HRESULT CPhoneFiles::CreateFolder(std::u16string_view folder) {
  const std::size_t slash = folder.rfind(u'\\');
  if (slash == std::u16string_view::npos) return ORB_E_INVALID_ARGUMENT;
  const std::u16string_view parent = folder.substr(0, slash), last = folder.substr(slash + 1);
  if (!IsSafeListedName(last, false)) return ORB_E_INVALID_ARGUMENT;
  return Guard([&] {
    platform::Bstr name(last);
    return Send(parent, name.get(), false, nullptr, kConnMLOperationFolderProbe, kFolderProbeTimeoutMs,
                finalFlag_, nullptr);
  });
}

// The reply arrives in the request's own body and not in a byte buffer, hence the direct transport
// call. It is read at once, since the next Prepare resets the shared request.
HRESULT CPhoneFiles::RequestCapability(platform::Variant* answer) {
  if (answer == nullptr) return ORB_E_POINTER;
  return Guard([&]() -> HRESULT {
    platform::ComPtr<IConmlRequest> request =
        Prepare(connectivity::kCapabilityContentType, nullptr);
    if (!request) return ORB_E_UNEXPECTED;
    const HRESULT hr =
        transport_.SendRequest(kConnMLRequestFolder, request.get(), kConnMLOperationCapability,
                               kCapabilityTimeoutMs, nullptr, nullptr, nullptr, 0, nullptr,
                               finalFlag_);
    if (FAILED(hr)) return hr;
    return request->GetBody(answer->put());
  });
}

HRESULT CPhoneFiles::RequestMetadata(std::u16string_view folder, std::u16string_view name,
                                     std::vector<BYTE>* answer) {
  if (answer == nullptr) return ORB_E_POINTER;
  if (!IsSafeListedName(name, false)) return ORB_E_INVALID_ARGUMENT;
  return Guard([&] {
    std::u16string text(kMetadataCommand);
    text.append(folder).append(u"\\").append(name);
    platform::Bstr command = CommandName(text);
    return Send(kConnMLRequestFolder, command.get(), true, nullptr, kConnMLOperationWithAnswer,
                kMetadataTimeoutMs, finalFlag_, answer);
  });
}

// Uses ReadPartial for its length limit and notify object, which Send does not take. The result
// has the length the transport reports, not necessarily wanted, so callers must go by
// bytes->size().
HRESULT CPhoneFiles::ReadFileHead(std::u16string_view folder, std::u16string_view name,
                                  DWORD wanted, ConnMLTransferNotify* notify,
                                  std::vector<BYTE>* bytes) {
  if (bytes == nullptr) return ORB_E_POINTER;
  if (!IsSafeListedName(name, false)) return ORB_E_INVALID_ARGUMENT;
  return Guard([&]() -> HRESULT {
    platform::Bstr file(name);
    platform::ComPtr<IConmlRequest> request = Prepare(nullptr, file.get());
    if (!request) return ORB_E_UNEXPECTED;
    const std::u16string target(folder);
    DWORD length = 0;
    BYTE* read = nullptr;
    const HRESULT hr = transport_.ReadPartial(target.empty() ? nullptr : target.c_str(),
                                              request.get(), kFileRequestTimeoutMs, notify,
                                              wanted, &length, &read, finalFlag_);
    const platform::HeapBlock owned(read);
    bytes->clear();
    if (owned) bytes->assign(owned.get(), owned.get() + length);
    return hr;
  });
}

HRESULT ListFolder(CPhoneFiles& files, std::u16string_view path, const ListingPhone& phone,
                   std::vector<DeviceFolder>* subfolders, std::vector<ListedFile>* listed) {
  if (subfolders == nullptr || listed == nullptr) return ORB_E_POINTER;
  return Guard([&] {
    // This model's root is not requested: three fixed folders are listed, plus the card if its
    // probe succeeds. A failed probe is no error.
    if (path.empty() && phone.model == u"K70-3RD") {
      std::vector<DeviceFolder> roots;
      for (std::u16string_view fixed :
           {u"C:\\sp\\usr\\_phone\\_my_pictures", u"C:\\sp\\usr\\_phone\\_my_music",
            u"C:\\sp\\usr\\_phone\\_my_videos"}) {
        DeviceFolder root;
        root.path = fixed;
        root.memory = u"DEV";
        root.attributes = kPermRead | kFolderAttrRoot;
        roots.push_back(std::move(root));
      }
      if (SUCCEEDED(files.ProbeRoot(u"E:"))) {
        // Seeded once per thread and then kept running, so the card's marker is drawn anew as 0 or
        // 1 at each listing and can differ from the last one with no change on the card.
        static thread_local std::minstd_rand bits(static_cast<unsigned>(GetTickCount64()));
        DeviceFolder card;
        card.path = u"E:";
        card.memory = u"MMC";
        card.attributes = kPermAll | kFolderAttrRoot;
        card.changeMarker[0] = bits() & 1;
        roots.push_back(std::move(card));
      }
      *subfolders = std::move(roots);
      listed->clear();
      return S_OK;
    }
    std::vector<BYTE> xml;
    const HRESULT hr = files.RequestFolderListing(path, &xml);
    if (FAILED(hr)) return hr;
    return ParseFolderListing(
        std::string_view(reinterpret_cast<const char*>(xml.data()), xml.size()), path, phone,
        subfolders, listed);
  });
}

// Folders are posted only after the whole answer has been read, so a parse failure posts nothing.
// post must hold a callable, as it is not tested first.
HRESULT ListFolderTreeBinary(CPhoneFiles& files, std::u16string_view folderPath,
                             const ListingPhone& phone,
                             const std::function<void(DeviceFolder&&)>& post) {
  return Guard([&] {
    std::vector<BYTE> answer;
    HRESULT hr = files.RequestBinaryListing(folderPath, &answer);
    if (FAILED(hr)) return hr;
    std::vector<DeviceFolder> folders;
    hr = ReadBinaryListing(answer, folderPath, phone, &folders);
    if (FAILED(hr)) return hr;
    for (DeviceFolder& folder : folders) post(std::move(folder));
    return S_OK;
  });
}

// With findFreeName the name may change; fileName, itemId and renamed are then updated in playlist
// for the caller, and stay so even if the write fails.
HRESULT UploadPlaylistFile(CPhoneFiles& files, WrittenPlaylist* playlist, bool mayCreateFolder,
                           bool findFreeName) {
  if (playlist == nullptr) return ORB_E_POINTER;
  return Guard([&] {
    HRESULT hr = S_OK;
    // A name counts as taken when its file can be read, so each existing candidate is fetched in
    // full.
    if (findFreeName) {
      const std::u16string before = playlist->fileName;
      std::vector<BYTE> probe;
      hr = FindFreePlaylistName(
          [&](std::u16string_view name) {
            return files.ReadFile(playlist->deviceFolder, name, &probe);
          },
          &playlist->fileName);
      if (FAILED(hr)) return hr;
      if (playlist->fileName != before) {
        Check(PathHash64(playlist->fileName, playlist->deviceFolder, &playlist->itemId));
        playlist->renamed = true;
      }
    }
    hr = files.WriteFile(playlist->deviceFolder, playlist->fileName, playlist->file);
    // Only a missing folder leads to a second attempt, and there is just one. If CreateFolder
    // fails, its error is what the caller sees.
    if (hr == ORB_E_FOLDER_NOT_FOUND && mayCreateFolder) {
      hr = files.CreateFolder(playlist->deviceFolder);
      if (SUCCEEDED(hr))
        hr = files.WriteFile(playlist->deviceFolder, playlist->fileName, playlist->file);
    }
    return hr;
  });
}

namespace {

constexpr DWORD kRenamedRootMarkerStep = 12345;
// Phones with folder-name paths need a moment after a delete before the name can be written.
constexpr DWORD kRewriteDelayMs = 2000;

HRESULT Report(const PlaylistUploads& uploads, ULONGLONG queuedId, ULONGLONG newId,
               HRESULT result) {
  return uploads.report ? uploads.report(queuedId, newId, result) : S_OK;
}

}  // namespace

// A failed item is reported with id 0 and the loop goes on; items with empty content are passed
// over without a report. Only ORB_E_CANCELLED from the callback ends the batch, and that item is
// then not posted.
HRESULT UploadNewPlaylists(CPhoneFiles& files, const std::vector<QueuedPlaylist>& queued,
                           const PlaylistUploads& uploads) {
  return Guard([&] {
    for (const QueuedPlaylist& item : queued) {
      if (item.content.empty()) continue;
      WrittenPlaylist written;
      HRESULT hr = WritePlaylist(item.content, uploads.paths, &written);
      // A URL such as \Mix.m3u has nothing before its backslash, so the folder comes back empty
      // and the configured one is used.
      if (SUCCEEDED(hr) && written.deviceFolder.empty()) {
        written.deviceFolder = uploads.playlistFolder;
        if (written.deviceFolder.empty()) hr = ORB_E_DEVICE_NOT_SUPPORTED;
      }
      if (SUCCEEDED(hr)) hr = UploadPlaylistFile(files, &written, uploads.platformLevel != 1);
      // Hashed at this point because the folder may have been filled in after WritePlaylist ran.
      if (SUCCEEDED(hr)) hr = PathHash64(written.fileName, written.deviceFolder, &written.itemId);
      const HRESULT reported = Report(uploads, item.id, SUCCEEDED(hr) ? written.itemId : 0, hr);
      if (reported == ORB_E_CANCELLED) return reported;
      if (SUCCEEDED(hr) && uploads.post) uploads.post(std::move(written));
    }
    return S_OK;
  });
}

// The hash of the new folder and name is compared with item.id. Equal means an overwrite in place;
// different means a rename, which looks for a free name and then removes the old file if knownFile
// can name it. Here an empty folder is an error, with no fallback.
HRESULT UploadChangedPlaylists(CPhoneFiles& files, const std::vector<QueuedPlaylist>& queued,
                               const PlaylistUploads& uploads, CRootFolders& roots) {
  return Guard([&] {
    for (const QueuedPlaylist& item : queued) {
      WrittenPlaylist written;
      HRESULT hr = WritePlaylist(item.content, uploads.paths, &written);
      if (SUCCEEDED(hr) && (written.deviceFolder.empty() || written.fileName.empty()))
        hr = ORB_E_NO_PLAYLIST_NAME;
      if (SUCCEEDED(hr) && !written.renamed) {
        Check(PathHash64(written.fileName, written.deviceFolder, &written.itemId));
      }
      const bool renamed = SUCCEEDED(hr) && written.itemId != item.id;
      std::u16string oldFolder, oldName;
      const bool hasOld = renamed && uploads.knownFile &&
                          uploads.knownFile(item.id, &oldFolder, &oldName) &&
                          !oldName.empty();
      // The delete's result is ignored because the file may not exist. The pause blocks the
      // calling thread for each such item, so five playlists add ten seconds. With a known old
      // file, its delete waits until after the upload.
      if (SUCCEEDED(hr) && uploads.paths.folderNamePaths && !hasOld) {
        files.DeleteFile(written.deviceFolder, written.fileName);
        Sleep(kRewriteDelayMs);
      }
      if (SUCCEEDED(hr))
        hr = UploadPlaylistFile(files, &written, uploads.platformLevel != 1, renamed);
      // The old file goes only once the new one is written, so a failed upload does not cost the
      // phone its old playlist.
      if (SUCCEEDED(hr) && hasOld) {
        files.DeleteFile(oldFolder, oldName);
        roots.BumpChangeMarker(oldFolder, kRenamedRootMarkerStep);
      }
      const HRESULT reported = Report(uploads, item.id, SUCCEEDED(hr) ? written.itemId : 0, hr);
      if (reported == ORB_E_CANCELLED) return reported;
      // An overwrite keeps its id, so it is reported but not posted.
      if (SUCCEEDED(hr) && renamed && uploads.post) uploads.post(std::move(written));
    }
    return S_OK;
  });
}

}  // namespace orbpim
