// The media store's AddItem: a client hands over one file of the phone (by its device path
// and name) to be added, updated, renamed or moved in the cache, with its metadata taken
// from the file's bytes or from the phone's metadata answer.
#include <optional>

#include "conml/conml_store.h"
#include "access/store_ids.h"
#include "media/device_metadata.h"
#include "media/file_types.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "store/text_crc.h"

namespace orbpim {

namespace {

// Rename and keep-source are tested first, then update, and what is left is an add. The flush bit
// goes with any of them. For an add, the data bit wins over the phone-metadata bit when both are
// set.
constexpr DWORD kAddFlush = 0x1;
constexpr DWORD kAddWithData = 0x8;
constexpr DWORD kAddWithPhoneMetadata = 0x10;
constexpr DWORD kAddWantMetadata = 0x20;
constexpr DWORD kAddUpdate = 0x40;
constexpr DWORD kAddRename = 0x80;
constexpr DWORD kAddKeepSource = 0x100;

struct ItemName {
  std::u16string path;
  std::u16string name;
};

// "<device path>\<file name>": both parts must be there.
ItemName SplitItemName(std::u16string_view text) {
  // "E:\Music\a.mp3" splits into "E:\Music" and "a.mp3". A text with no backslash, or with nothing
  // before or after the last one, is refused.
  const auto cut = text.rfind(u'\\');
  if (cut == std::u16string_view::npos || cut == 0 || cut + 1 == text.size())
    Raise(ORB_E_INVALID_ARGUMENT);
  return {std::u16string(text.substr(0, cut)), std::u16string(text.substr(cut + 1))};
}

// The uid depends on name and path alone, so the same file gets the same uid on each call and
// DeleteItem can find it by name.
ULONGLONG UidOf(const ItemName& item) {
  ULONGLONG uid = 0;
  Check(PathHash64(item.name, item.path, &uid));
  return uid;
}

// The bytes of a VT_ARRAY | VT_UI1 VARIANT; nullopt when it is none.
std::optional<std::vector<BYTE>> BytesOf(const VARIANT* v) {
  if (v == nullptr || v->vt != (VT_ARRAY | VT_UI1)) return std::nullopt;
  std::vector<BYTE> bytes;
  if (FAILED(platform::ReadByteArrayVariant(*v, bytes))) return std::nullopt;
  return bytes;
}

// Extraction failures after which the file is kept with its error marker.
bool KeptWithMarker(HRESULT hr) {
  // Any other failure makes AddMediaFile return before it posts the record.
  return hr == ORB_E_NOT_FOUND || hr == ORB_E_WRONG_FORMAT ||
         hr == ORB_E_TRANSPORT_OBJECT_UNAVAILABLE;
}

}  // namespace

void COrbPIMDataStoreConnML::RememberMediaFile(ULONGLONG uid, DWORD folder,
                                               std::optional<ULONGLONG> forgotten) {
  // The old uid is erased before the new one is entered, so a rename onto the same path keeps its
  // entry. Saving comes last because the record count in the state file is taken from known_.
  CAutoLock state(stateLock_);
  if (forgotten) known_.erase(*forgotten);
  known_[uid] = KnownItem{uid, folder};
  SaveStateLocked();
}

HRESULT COrbPIMDataStoreConnML::AddItem(DWORD dwOptions, BSTR strItemName, LONGLONG iSize,
                                        FILETIME fTime, VARIANT* pVarFileData, BSTR strValue,
                                        LONGLONG* piItemUID, LONGLONG* piFolderUID,
                                        DWORD* pdwFileLenNeeded, VARIANT* pVarMetaData) {
  return Guard([&]() -> HRESULT {
    if (storeType_ != kStoreFilesAndMedia) Raise(ORB_E_NOT_SUPPORTED);
    CAutoLock lock(storeLock_);
    if (pdwFileLenNeeded != nullptr) *pdwFileLenNeeded = 0;
    const ItemName item = SplitItemName(platform::ViewOf(strItemName));
    const auto type = LookupFileType(item.name);
    if (!type) Raise(ORB_E_WRONG_FORMAT);
    // A null pointer or a zero uid means that the uid is computed from path and name.
    ULONGLONG uid = piItemUID != nullptr ? static_cast<ULONGLONG>(*piItemUID) : 0;
    if (uid == 0) uid = UidOf(item);
    const LONGLONG fileTime = platform::FileTimeToInt64(fTime);

    HRESULT hr = S_OK;
    if ((dwOptions & (kAddRename | kAddKeepSource)) != 0) {
      const std::u16string_view value = platform::ViewOf(strValue);
      if (value.empty()) Raise(ORB_E_WRONG_FORMAT);
      const ItemName moved = SplitItemName(value);
      const ULONGLONG newUid = UidOf(moved);
      // With both bits set, keep-source decides: the old record stays, and so does its known_
      // entry.
      const bool keep = (dwOptions & kAddKeepSource) != 0;
      Check(CopyFileRecord(keep, static_cast<LONGLONG>(uid), item.name, item.path,
                           static_cast<LONGLONG>(newUid), moved.name, moved.path, false));
      // The new entry takes over the folder its source was filed under; the category of the file
      // type serves only when the source is not in known_.
      DWORD folder = static_cast<DWORD>(type->category);
      {
        CAutoLock state(stateLock_);
        const auto known = known_.find(uid);
        if (known != known_.end()) folder = known->second.parentId;
      }
      RememberMediaFile(newUid, folder, keep ? std::nullopt : std::optional<ULONGLONG>(uid));
      if (piItemUID != nullptr) *piItemUID = static_cast<LONGLONG>(newUid);
      if (piFolderUID != nullptr) *piFolderUID = folder;
    } else if ((dwOptions & kAddUpdate) != 0) {
      // Phones of these levels report a file time that is not the file's.
      const bool keepTime = deviceLevel_ == 15 || deviceLevel_ == 16;
      Check(UpdateFileRecord(static_cast<LONGLONG>(uid), item.name, item.path, iSize,
                             keepTime ? 0 : fileTime, false));
      if (piItemUID != nullptr) *piItemUID = static_cast<LONGLONG>(uid);
    } else {
      // These defaults reach the caller when AddMediaFile fails before setting them. A failure
      // code from it does not end the call: the flush still runs, and hr is returned after it.
      ULONGLONG stored = uid;
      LONGLONG folder = type->category;
      hr = AddMediaFile(dwOptions, item.path, item.name, uid, iSize, fileTime, pVarFileData,
                        &stored, &folder, pVarMetaData);
      if (piItemUID != nullptr) *piItemUID = static_cast<LONGLONG>(stored);
      if (piFolderUID != nullptr) *piFolderUID = folder;
    }
    if ((dwOptions & kAddFlush) != 0) Check(FlushAndWait());
    return hr;
  });
}

HRESULT COrbPIMDataStoreConnML::AddMediaFile(DWORD options, std::u16string_view path,
                                             std::u16string_view name, ULONGLONG uid,
                                             LONGLONG size, LONGLONG fileTime, VARIANT* fileData,
                                             ULONGLONG* storedUid, LONGLONG* folderUid,
                                             VARIANT* metadataOut) {
  // AddItem has already looked up this name, so the type is present; another caller would have to
  // check that first.
  const auto type = LookupFileType(name);
  auto record = std::make_unique<MediaRecord>();
  record->uid = static_cast<LONGLONG>(uid);
  record->folderUid = type->category;
  record->fileName = platform::Bstr(name);
  record->devicePath = platform::Bstr(path);
  record->fileSize = size;
  record->createdTime = fileTime;
  record->modifiedTime = fileTime;
  // The format code fills the upper 32 bits and the permissions go below it: code 5 gives
  // 0x500000000 before the permissions are added. The cast must come before the shift, which needs
  // a 64-bit operand.
  record->attributes = (static_cast<LONGLONG>(type->formatCode) << 32) | kPermAll;

  HRESULT hr = S_OK;
  bool markerWanted = true;
  if ((options & kAddWithData) != 0) {
    if ((type->formatCode & kFormatPcMetadata) == 0) {
      hr = ORB_E_WRONG_FORMAT;
      // The phone answers for these itself: no marker stands in the way of its answer.
      markerWanted = !((type->formatCode & kFormatPhoneMetadata) != 0 && deviceLevel_ > 20);
    } else {
      auto bytes = BytesOf(fileData);
      if (!bytes || bytes->empty()) {
        hr = ORB_E_NOT_FOUND;
      } else {
        record->fileDataLength = static_cast<LONGLONG>(bytes->size());
        // The record gets its own copy, because the VARIANT belongs to the caller. The codec is
        // handed only the record, so the bytes go in first and are dropped afterwards if they are
        // not to be cached.
        record->fileData = platform::HeapBlockCopy(bytes->size(), bytes->data());
        if (!record->fileData) Raise(ORB_E_OUT_OF_MEMORY);
        if ((options & kAddWantMetadata) != 0) {
          IMediaMetadataCodec* codec = MetadataCodec();
          hr = codec != nullptr ? codec->ExtractRecordMetadata(record.get()) : ORB_E_UNEXPECTED;
        }
        // Only a whole image is worth keeping in the cache.
        if (!(record->folderUid == kCategoryImages && record->fileDataLength >= record->fileSize)) {
          // Reached for each type other than an image, and for an image with, say, 3000 bytes of a
          // 5000-byte file. Pointer and length are cleared together so that they agree.
          record->fileData.reset();
          record->fileDataLength = 0;
        }
      }
    }
  } else if ((options & kAddWithPhoneMetadata) != 0) {
    auto answer = BytesOf(fileData);
    if (!answer || answer->empty()) {
      hr = ORB_E_NOT_FOUND;
    } else {
      if (!phoneMetadata_) phoneMetadata_ = std::make_unique<CMOSAMetadata>();
      hr = ApplyDeviceMetadata(*phoneMetadata_, record.get(), *answer, nullptr);
    }
  }
  // Metadata that was read before the failure is kept in place of a marker.
  if (FAILED(hr) && record->metadataLength == 0 && markerWanted) {
    StoreErrorMetadata(record.get(), hr);
  }
  if (FAILED(hr)) {
    // With no codec, for example, hr is ORB_E_UNEXPECTED and nothing is posted or remembered. A
    // tolerated failure becomes S_OK and the record goes on to the cache.
    if (!KeptWithMarker(hr)) return hr;
    hr = S_OK;
  }
  if ((options & kAddWantMetadata) != 0 && metadataOut != nullptr) {
    platform::Variant out;
    // Built in full before the caller's value is cleared, so a failure here leaves the old one.
    // metadataOut must be an initialised VARIANT, since VariantClear reads its type.
    Check(RecordMetadataToVariant(*record, &out));
    VariantClear(metadataOut);
    *metadataOut = out.Detach();
  }
  // Copied out now because the record is moved away in the post call below.
  const LONGLONG stored = record->uid;
  const LONGLONG folder = record->folderUid;
  *storedUid = static_cast<ULONGLONG>(stored);
  *folderUid = folder;
  // known_ takes the item only once the post has succeeded.
  Check(PostFileRecord(stored, folder, std::move(record)));
  RememberMediaFile(*storedUid, static_cast<DWORD>(folder), std::nullopt);
  return hr;
}

}  // namespace orbpim
