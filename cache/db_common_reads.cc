// CMOSADBCommon: the read operations and the media-file operations, on the callers' threads
// under the store lock.
#include <algorithm>
#include <optional>
#include <string>

#include "access/store_ids.h"
#include "blob_handlers.h"
#include "contact_groups_handler.h"
#include "contacts_handler.h"
#include "cache/db_common.h"
#include "cache/media_item_data.h"
#include "files_handler.h"
#include "notes_handler.h"
#include "orbpim/raise.h"
#include "platform/text.h"

namespace orbpim {
namespace {

// Part selectors for ReadItemData: 1 asks for the file's own bytes, 2 for its metadata.
constexpr LONG kPartFileData = 1;
constexpr LONG kPartMetadata = 2;
constexpr LONGLONG kImagesFolder = 10;
// FILETIME units in two seconds: how far a stored modified time may be from the expected.
constexpr LONGLONG kModifiedTimeTolerance = 20000000;
// Thumbnail completion: a stored image file must be longer than this, and metadata at least
// this long is kept as stored.
constexpr LONGLONG kMinThumbnailFile = 100;
constexpr std::size_t kKeepMetadataFrom = 1024;
// The stored-metadata check of JPEG images.
constexpr LONGLONG kJpegFormat = 0x1001;
// A JPEG record is checked only if its metadata is 1 to 399 bytes long and its file 501 to 999999
// bytes, both ends included.
constexpr LONGLONG kSuspiciousMetadataBelow = 400;
constexpr LONGLONG kCheckedFileSizeMin = 501;
constexpr LONGLONG kCheckedFileSizeMax = 999999;

bool Within(LONGLONG a, LONGLONG b, LONGLONG tolerance) {
  // Unsigned differences cannot overflow, whatever the stored values.
  const ULONGLONG distance = a >= b ? static_cast<ULONGLONG>(a) - static_cast<ULONGLONG>(b)
                                    : static_cast<ULONGLONG>(b) - static_cast<ULONGLONG>(a);
  return distance <= static_cast<ULONGLONG>(tolerance);
}

// The span is a view and owns nothing, so the block must outlive it. A null block or a length of
// zero or less gives an empty span; without that test a negative length would turn into a huge
// size.
std::span<const BYTE> BytesOf(const HeapBlock& block, LONGLONG length) {
  if (!block || length <= 0) return {};
  return {block.get(), static_cast<std::size_t>(length)};
}

}  // namespace

// Runs body under the store lock. With open set, the database is opened first, and a failure to
// open is reported as ORB_E_UNEXPECTED whatever its cause. Callers that pass keepAlive 0 post
// their own when they need one.
template <class Body>
HRESULT CMOSADBCommon::Locked(bool open, DWORD keepAlive, Body&& body) {
  HRESULT hr = Guard([&]() -> HRESULT {
    CAutoLock lock(storeLock_);
    if (!handler_) return ORB_E_INVALID_ARGUMENT;
    if (open && FAILED(EnsureOpen(0))) return ORB_E_UNEXPECTED;
    return body();
  });
  // Posted once the lock is released, and also when body failed: the database may have been opened
  // by then, and the worker arms the idle close when it handles this task.
  if (keepAlive != 0) PostKeepAlive(keepAlive);
  return hr;
}

// Takes the store lock too. The difference from Locked is that a database nobody has opened stays
// closed here, and body then returns what the handler answers for a closed file.
template <class Body>
HRESULT CMOSADBCommon::Unlocked(Body&& body) {
  bool reopened = false;
  HRESULT hr = Guard([&]() -> HRESULT {
    CAutoLock lock(storeLock_);
    if (!handler_) return ORB_E_INVALID_ARGUMENT;
    // The idle close only saves the file from being held open; a caller that opened the
    // database must not see it fail for that (it may have come between its EnsureOpen and
    // this read). A reopening that fails leaves the handler's answer for a closed file.
    if (!databaseOpen_.load() && idleClosed_) reopened = SUCCEEDED(EnsureOpen(0));
    return body();
  });
  // Reopened here, it is closed again when idle.
  if (reopened) PostKeepAlive(kTaskKeepAlive);
  return hr;
}

// The three outputs are written only once nothing can fail any more, so a failed read leaves them
// as they were. The caller receives ownership of the block.
HRESULT CMOSADBCommon::ReadItem(LONGLONG uid, DWORD* folderUid, DWORD* length, HeapBlock* data,
                                DWORD* mmsStatus) {
  return Locked(true, kTaskKeepAlive, [&]() -> HRESULT {
    CheckPointer(folderUid);
    CheckPointer(length);
    CheckPointer(data);
    // Shared ending of the stores whose item is a plain blob: the record's buffer is moved out,
    // not copied, so the record must not be used for its data afterwards.
    auto handOut = [&](ItemRecord& record) {
      *folderUid = static_cast<DWORD>(record.folderUid);
      *length = static_cast<DWORD>(record.dataLength);
      *data = std::move(record.ownedData);
      return S_OK;
    };
    switch (storeKind_) {
      // Notes are kept as UTF-16 but handed out as UTF-8 with a terminating zero that counts in
      // the length: the note "abc" gives a length of 4.
      case kStoreNotes: {
        NoteRecord note;
        Check(static_cast<MOSANotesDBHandler&>(*handler_).ReadItemRecord(uid, &note));
        std::optional<std::string> text = platform::TryUtf16ToUtf8(note.note.str());
        // The length plus its zero byte must fit a DWORD: the longest text accepted is 0xFFFFFFFE
        // bytes, which gives 0xFFFFFFFF.
        if (!text || text->size() >= 0xFFFFFFFFu) return ORB_E_OUT_OF_MEMORY;
        HeapBlock block = platform::HeapBlockCopy(text->size() + 1, nullptr);  // zero-filled
        if (!block) return ORB_E_OUT_OF_MEMORY;
        std::copy(text->begin(), text->end(), block.get());
        *folderUid = static_cast<DWORD>(note.folderUid);
        *length = static_cast<DWORD>(text->size() + 1);
        *data = std::move(block);
        return S_OK;
      }
      case kStoreMms: {
        MmsRecord record;
        Check(static_cast<MOSAMMSDBHandler&>(*handler_).ReadItemRecord(uid, &record));
        // The status is optional, and this is the one store that sets it; for other stores the
        // caller's variable keeps its old value.
        if (mmsStatus != nullptr) *mmsStatus = record.status;
        return handOut(record);
      }
      case kStoreBookmarks: {
        BookmarkRecord record;
        Check(static_cast<MOSABookmarkDBHandler&>(*handler_).ReadItemRecord(uid, &record));
        return handOut(record);
      }
      case kStoreLandmarks: {
        GenericFileRecord record;
        Check(static_cast<MOSAGenericFileDBHandler&>(*handler_).ReadItemRecord(uid, &record));
        return handOut(record);
      }
      case kStoreContacts: {
        ItemRecord record;
        Check(static_cast<MOSAContactsDBHandler&>(*handler_).ReadItemRecord(uid, &record));
        return handOut(record);
      }
      case kStoreCalendar: {
        ItemRecord record;
        Check(static_cast<MOSACalendarDBHandler&>(*handler_).ReadItemRecord(uid, &record));
        return handOut(record);
      }
      case kStoreSms: {
        ItemRecord record;
        Check(static_cast<MOSASMSDBHandler&>(*handler_).ReadItemRecord(uid, &record));
        return handOut(record);
      }
      case kStoreEmail: {
        ItemRecord record;
        Check(static_cast<MOSAEmailDBHandler&>(*handler_).ReadItemRecord(uid, &record));
        return handOut(record);
      }
      case kStoreContactGroups: {
        ItemRecord record;
        Check(static_cast<MOSAContactGroupsDBHandler&>(*handler_).ReadItemRecord(uid, &record));
        return handOut(record);
      }
      case kStoreFilesAndMedia: {
        // A client gets the file's record and its metadata, never the file's own bytes: a
        // whole image kept for the phone's sake can be megabytes, and no client needs it to
        // list or export what the phone holds.
        auto& files = static_cast<MOSAFilesDBHandler&>(*handler_);
        MediaRecord record;
        Check(files.ReadItemRecord(uid, &record));
        DWORD metadataLength = 0;
        HeapBlock metadata;
        // Metadata that cannot be read does not fail the item: the record is packed with an empty
        // span instead.
        if (record.metadataLength > 0 &&
            FAILED(files.ReadItemData(uid, &metadataLength, &metadata, kPartMetadata))) {
          metadataLength = 0;
          metadata.reset();
        }
        std::vector<BYTE> packed;
        Check(PackMediaItemData(
            record, std::span<const BYTE>(metadata.get(), metadata ? metadataLength : 0),
            &packed));
        HeapBlock block = platform::HeapBlockCopy(packed.size(), packed.data());
        if (!block) return ORB_E_OUT_OF_MEMORY;
        *folderUid = static_cast<DWORD>(record.folderUid);
        *length = static_cast<DWORD>(packed.size());
        *data = std::move(block);
        return S_OK;
      }
      default:
        return ORB_E_NOT_SUPPORTED;
    }
  });
}

// Opens the database if needed and posts a keep-alive, which GetAllItemUids below does not do for
// a database that was never opened.
HRESULT CMOSADBCommon::GetFolderItemUidsLocked(std::vector<LONGLONG>* uids, LONGLONG folderUid) {
  return Locked(true, kTaskKeepAlive, [&] { return handler_->GetFolderItemUids(folderUid, uids); });
}

// The handler keeps its statements prepared for its connection, so even the reads that
// need no consistent view of a batch take the store lock: two threads must not step the
// same statement.
HRESULT CMOSADBCommon::GetAllItemUids(std::vector<LONGLONG>* uids) {
  return Unlocked([&] { return handler_->GetAllItemUids(uids); });
}

HRESULT CMOSADBCommon::GetAllFolderUids(std::vector<LONGLONG>* uids) {
  return Unlocked([&] { return handler_->GetAllFolderUids(uids); });
}

HRESULT CMOSADBCommon::GetFolderInfo(LONGLONG folderUid, DWORD* parentUid, platform::Bstr* name) {
  return Unlocked([&]() -> HRESULT {
    CheckPointer(parentUid);
    CheckPointer(name);
    FolderRecord record;
    // A failed read leaves here, before either output is touched.
    Check(handler_->ReadFolder(folderUid, &record));
    *parentUid = static_cast<DWORD>(record.parentFolderUid);
    *name = std::move(record.name);
    return S_OK;
  });
}

// A file without a row is not an error: the result is S_OK with version 0. Only the low 32 bits of
// the stored version are returned, so 0x100000005 is reported as 5.
HRESULT CMOSADBCommon::GetFileVersion(LONGLONG uid, DWORD* version) {
  return Locked(true, kTaskKeepAlive, [&]() -> HRESULT {
    CheckPointer(version);
    *version = 0;
    if (storeKind_ != kStoreFilesAndMedia) return ORB_E_NOT_SUPPORTED;
    MediaRecord record;
    HRESULT hr = static_cast<MOSAFilesDBHandler&>(*handler_).ReadShortRecord(uid, &record, false);
    if (hr == ORB_E_NOT_FOUND) return S_OK;
    Check(hr);
    *version = static_cast<DWORD>(record.version & 0xFFFFFFFF);
    return S_OK;
  });
}

// --- Media files ---

std::unique_ptr<MediaRecord> CMOSADBCommon::ReadWholeFileRecord(LONGLONG uid,
                                                                std::u16string_view name,
                                                                std::u16string_view devicePath) {
  // The cast holds only for the files store, so callers test storeKind_ first. They also hold the
  // store lock and run inside Guard, because a mismatch is raised here and not returned.
  auto& files = static_cast<MOSAFilesDBHandler&>(*handler_);
  auto record = std::make_unique<MediaRecord>();
  HRESULT read = files.ReadItemRecord(uid, record.get());
  if (read == ORB_E_NOT_FOUND) Raise(ORB_E_MEDIA_ROW_MISMATCH);
  Check(read);
  // The uid alone does not prove that this is the caller's file; the row must also carry the
  // expected name and device path.
  if (record->fileName.str() != name || record->devicePath.str() != devicePath)
    Raise(ORB_E_MEDIA_ROW_MISMATCH);
  DWORD length = 0;
  // The length becomes what was really read, or zero. StoreItem refuses a record whose metadata
  // length and bytes disagree about there being any.
  if (record->metadataLength > 0 &&
      SUCCEEDED(files.ReadItemData(uid, &length, &record->metadata, kPartMetadata))) {
    record->metadataLength = length;
  } else {
    record->metadataLength = 0;
  }
  // Only a whole file is worth carrying over.
  length = 0;
  // With 500 bytes stored of a 2000-byte file the data is dropped and the record goes on without
  // it; a failed read ends the same way.
  if (record->fileDataLength > 0 && record->fileDataLength == record->fileSize &&
      SUCCEEDED(files.ReadItemData(uid, &length, &record->fileData, kPartFileData))) {
    record->fileDataLength = length;
  } else {
    record->fileData.reset();
    record->fileDataLength = 0;
  }
  return record;
}

void CMOSADBCommon::PostFileStore(std::unique_ptr<MediaRecord> record, bool urgent) {
  auto task = std::make_unique<CNtfData>();
  // These kinds go straight to StoreItem. kTaskStoreFile would first run PrepareFileRecord, which
  // extracts metadata and may drop the file data.
  task->kind = urgent ? kTaskStoreItemUrgent : kTaskStoreItem;
  // The ids are copied before the record is moved into the task below; after the move the pointer
  // is null.
  task->uid = record->uid;
  task->folderUid = record->folderUid;
  task->dataLength = sizeof(MediaRecord);
  task->media = std::move(record);
  Check(Queue(std::move(task)));
}

// Copies a row to a new uid, name and path, or moves it when keepSource is false. S_OK means that
// the tasks are queued; the worker writes them later, in its batch.
HRESULT CMOSADBCommon::CopyFileRecord(bool keepSource, LONGLONG oldUid, std::u16string_view oldName,
                                      std::u16string_view oldDevicePath, LONGLONG newUid,
                                      std::u16string_view newName,
                                      std::u16string_view newDevicePath, bool urgent) {
  // Tells whether the worker has been given a task. If so, that task sets the idle timeout or
  // starts a flush, and no keep-alive is needed.
  bool posted = false;
  HRESULT hr = Locked(false, 0, [&]() -> HRESULT {
    if (storeKind_ != kStoreFilesAndMedia) return ORB_E_NOT_SUPPORTED;
    // The uids are tested before EnsureOpen, so a call with a zero uid does not open the database.
    if (oldUid == 0 || newUid == 0 || FAILED(EnsureOpen(0))) return ORB_E_UNEXPECTED;
    auto record = ReadWholeFileRecord(oldUid, oldName, oldDevicePath);
    record->uid = newUid;
    record->fileName = platform::Bstr(newName);
    record->devicePath = platform::Bstr(newDevicePath);

    // The delete is queued ahead of the store because a batch applies its tasks in order: if both
    // uids are the same, a later delete would remove the row just written. The source was read
    // above, so its content is already in memory.
    if (!keepSource) {
      Check(PostDeleteItem(oldUid, urgent));
      // Set between the two posts, since the second may fail when the delete is already queued.
      posted = true;
    }
    PostFileStore(std::move(record), urgent);
    posted = true;
    return S_OK;
  });
  if (!posted) PostKeepAlive(kTaskMediaKeepAlive);
  return hr;
}

// Rewrites the whole row under the same uid with a new size and time: the record is read, changed
// in memory and queued as a store.
HRESULT CMOSADBCommon::UpdateFileRecord(LONGLONG uid, std::u16string_view name,
                                        std::u16string_view devicePath, LONGLONG size,
                                        LONGLONG modifiedTime, bool urgent) {
  bool posted = false;
  HRESULT hr = Locked(false, 0, [&]() -> HRESULT {
    if (storeKind_ != kStoreFilesAndMedia) return ORB_E_NOT_SUPPORTED;
    if (uid == 0 || FAILED(EnsureOpen(0))) return ORB_E_UNEXPECTED;
    auto record = ReadWholeFileRecord(uid, name, devicePath);
    if (record->fileSize != size) {  // the stored bytes are no longer the whole file
      record->fileData.reset();
      record->fileDataLength = 0;
    }
    record->fileSize = size;
    // Zero means that the caller has no time to give; the stored one is kept.
    if (modifiedTime != 0) record->modifiedTime = modifiedTime;
    PostFileStore(std::move(record), urgent);
    posted = true;
    return S_OK;
  });
  if (!posted) PostKeepAlive(kTaskMediaKeepAlive);
  return hr;
}

// Puts the stored image file into short metadata as its thumbnail. Each failure on the way leaves
// the metadata as it was, so the caller can use it either way.
void CMOSADBCommon::CompleteThumbnail(LONGLONG uid, const MediaRecord& stored,
                                      std::vector<BYTE>* metadata) {
  // The file must be stored whole and be at least 101 bytes long, and metadata of 1024 bytes or
  // more is left alone. These tests need no read, so the image is loaded only when it may be used.
  if (metadata_ == nullptr || stored.folderUid != kImagesFolder ||
      stored.fileDataLength <= kMinThumbnailFile || stored.fileDataLength != stored.fileSize ||
      metadata->size() >= kKeepMetadataFrom) {
    return;
  }
  if (!metadata->empty()) {
    // Only an image record is given the file as its thumbnail, and not one that says
    // explicitly that it has an empty one.
    ImageThumbnailInfo info;
    if (FAILED(metadata_->InspectImageMetadata(*metadata, &info))) return;
    if (info.present && info.length == 0) return;
  }
  DWORD length = 0;
  HeapBlock file;
  auto& files = static_cast<MOSAFilesDBHandler&>(*handler_);
  if (FAILED(files.ReadItemData(uid, &length, &file, kPartFileData))) return;
  // The result goes to a buffer of its own, so a failed replacement cannot spoil the metadata
  // passed in.
  std::vector<BYTE> completed;
  if (SUCCEEDED(metadata_->ReplaceImageThumbnail(*metadata, BytesOf(file, length), &completed)))
    *metadata = std::move(completed);
}

HRESULT CMOSADBCommon::GetFileMetadata(LONGLONG uid, std::u16string_view name,
                                       std::u16string_view devicePath, LONGLONG size,
                                       LONGLONG modifiedTime, platform::Variant* metadata) {
  return Locked(true, kTaskMediaKeepAlive, [&]() -> HRESULT {
    CheckPointer(metadata);
    if (storeKind_ != kStoreFilesAndMedia) return ORB_E_NOT_SUPPORTED;
    MediaRecord stored;
    // The last argument is true here, where the metadata bytes are used below; GetFileVersion,
    // which needs none, passes false.
    HRESULT hr = static_cast<MOSAFilesDBHandler&>(*handler_).ReadShortRecord(uid, &stored, true);
    if (hr == ORB_E_NOT_FOUND) return ORB_E_MEDIA_ROW_MISMATCH;
    Check(hr);
    // Name, path and size must match exactly. The time may differ by up to 20000000 units:
    // 15000000 passes, 20000001 does not. A modifiedTime of zero skips that test.
    if (stored.fileName.str() != name || stored.devicePath.str() != devicePath ||
        stored.fileSize != size ||
        (modifiedTime != 0 && !Within(stored.modifiedTime, modifiedTime, kModifiedTimeTolerance))) {
      return ORB_E_MEDIA_ROW_MISMATCH;
    }
    const std::span<const BYTE> storedBytes = BytesOf(stored.metadata, stored.metadataLength);
    std::vector<BYTE> bytes(storedBytes.begin(), storedBytes.end());
    CompleteThumbnail(uid, stored, &bytes);
    // A matching row with no metadata, even after completion, gets the same answer as a row that
    // does not match.
    if (bytes.empty()) return ORB_E_MEDIA_ROW_MISMATCH;
    return SUCCEEDED(platform::MakeByteArrayVariant(bytes, *metadata)) ? S_OK : ORB_E_OUT_OF_MEMORY;
  });
}

// Changes only the record in memory, not the row. metadata_ must be set; LoadFileRecords tests it
// before calling.
void CMOSADBCommon::CheckStoredMetadata(LONGLONG uid, MediaRecord* record) {
  // The format is in bits 32 to 51 of the attributes. The mask drops what lies above:
  // 0x0010100100000000 shifts to 0x101001 and is masked to 0x1001.
  const LONGLONG format = (record->attributes >> 32) & 0xFFFFF;
  if (record->folderUid != kImagesFolder || format != kJpegFormat || record->metadataLength < 1 ||
      record->metadataLength >= kSuspiciousMetadataBelow ||
      record->fileSize < kCheckedFileSizeMin || record->fileSize > kCheckedFileSizeMax ||
      record->fileSize == record->fileDataLength) {
    return;
  }
  DWORD length = 0;
  HeapBlock blob;
  // Metadata that cannot be read counts as metadata that does not decode.
  if (FAILED(static_cast<MOSAFilesDBHandler&>(*handler_).ReadItemData(uid, &length, &blob,
                                                                      kPartMetadata))) {
    length = 0;
  }
  // The limit is tested again on the bytes really read, as their length may differ from the one in
  // the record.
  if (length >= kSuspiciousMetadataBelow) return;
  ImageThumbnailInfo info;
  HRESULT hr = metadata_->InspectImageMetadata(BytesOf(blob, length), &info);
  // Two error codes from the inspection keep the metadata and other failures discard it. When it
  // decodes, it is kept only if its thumbnail is not empty.
  const bool keep =
      FAILED(hr) ? (hr == ORB_E_RECEIVED_80400006 || hr == ORB_E_WRONG_FORMAT) : info.length != 0;
  if (!keep) record->metadataLength = 0;  // to be extracted again
}

// Adds to the caller's map: entries with the same uid are replaced, and others already there stay.
HRESULT CMOSADBCommon::LoadFileRecords(std::map<LONGLONG, MediaRecord>* records) {
  return Locked(true, kTaskKeepAlive, [&]() -> HRESULT {
    CheckPointer(records);
    if (storeKind_ != kStoreFilesAndMedia) return ORB_E_NOT_SUPPORTED;
    auto& files = static_cast<MOSAFilesDBHandler&>(*handler_);
    std::vector<LONGLONG> uids;
    Check(files.GetAllItemUids(&uids));
    for (LONGLONG uid : uids) {
      MediaRecord record;
      // One unreadable row is left out of the map and does not end the load.
      if (FAILED(files.ReadItemRecord(uid, &record))) continue;
      if (metadataCheckPending_ && metadata_ != nullptr) CheckStoredMetadata(uid, &record);
      records->insert_or_assign(uid, std::move(record));
    }
    // The stored-metadata check belongs to the first load that gets this far. If the list of uids
    // cannot be read, the flag stays set for the next call.
    metadataCheckPending_ = false;
    return S_OK;
  });
}

}  // namespace orbpim
