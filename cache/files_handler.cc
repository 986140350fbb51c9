/*
 * Stores media file records and their blobs in files_data, using the statement runner of the base
 * handler. Open has to come first; the methods then run their statements and return errors through
 * Guard. InsertItem is the most involved path: it reads the stored row with ReadShortRecord,
 * decides whether the new record differs and whether that is worth logging, then removes the old
 * row with DeleteItem and inserts the new one. When keepsChangeLog_ is set, changes are also
 * passed to AddChange.
 */
#include "files_handler.h"

#include <cstring>

#include "schemas.h"
#include "orbpim/raise.h"

namespace orbpim {
namespace {

// The part picks a pair of columns: 1 means file_data_len and file_data, 2 means meta_data_len and
// meta_data. Other values are refused before the SQL is chosen, as that choice would take anything
// but 1 for metadata.
constexpr LONG kPartFileData = 1;
constexpr LONG kPartMetadata = 2;

// A null on either side is not a difference: "a.jpg" against "b.jpg" is true, "a.jpg" against null
// is false.
bool BothNamedAndDifferent(const platform::Bstr& a, const platform::Bstr& b) {
  return a.get() != nullptr && b.get() != nullptr && a.str() != b.str();
}

bool NewWhereNone(const platform::Bstr& stored, const platform::Bstr& given) {
  return stored.get() == nullptr && given.get() != nullptr;
}

// Whether the metadata bytes differ: stored ones missing while new ones are given, or both
// of one length and not the same bytes (a different length is a test of its own).
bool MetadataBytesDiffer(const MediaRecord& stored, const MediaRecord& given) {
  if (!given.metadata) return false;
  if (!stored.metadata) return true;
  // Equal lengths are required first so that memcmp stays inside both blocks. CheckBlock has
  // bounded the given length, and ReadShortRecord took the stored one from the blob itself.
  return stored.metadataLength == given.metadataLength &&
         std::memcmp(stored.metadata.get(), given.metadata.get(),
                     static_cast<std::size_t>(given.metadataLength)) != 0;
}

// Refuses a length that would read past its block: with 100 bytes allocated, 100 passes and 101
// raises. A negative length is refused even without a block, before the cast would turn it into a
// huge unsigned number.
void CheckBlock(const HeapBlock& block, LONGLONG length) {
  if (length < 0) Raise(ORB_E_INVALID_ARGUMENT);
  if (!block) return;
  // A block the process heap did not hand out has no size (SIZE_T(-1)): refused as well.
  const SIZE_T size = HeapSize(GetProcessHeap(), 0, block.get());
  if (size == static_cast<SIZE_T>(-1) || static_cast<ULONGLONG>(length) > size)
    Raise(ORB_E_INVALID_ARGUMENT);
}

}  // namespace

HRESULT MOSAFilesDBHandler::Open(const char16_t* path) { return OpenDatabase(path, schema::kFiles); }

HRESULT MOSAFilesDBHandler::Close() {
  CloseDatabase();
  return S_OK;
}

// Adds to what uids already holds without clearing it; an error partway leaves the values read so
// far in place.
HRESULT MOSAFilesDBHandler::GetAllItemUids(std::vector<LONGLONG>* uids) {
  return Guard([&] {
    CheckPointer(uids);
    RequireOpen();
    Run("select uid from files_data", [](sqlite3_stmt*) {},
        [&](sqlite3_stmt* s) {
          if (sqlite3_column_type(s, 0) == SQLITE_INTEGER) uids->push_back(sqlite3_column_int64(s, 0));
          return true;
        });
  });
}

HRESULT MOSAFilesDBHandler::GetFolderItemUids(LONGLONG folderUid, std::vector<LONGLONG>* uids) {
  return Guard([&] {
    CheckPointer(uids);
    RequireOpen();
    Run("select uid from files_data where folder_uid=?",
        [&](sqlite3_stmt* s) { BindInt64(s, 1, folderUid); },
        [&](sqlite3_stmt* s) {
          if (sqlite3_column_type(s, 0) == SQLITE_INTEGER) uids->push_back(sqlite3_column_int64(s, 0));
          return true;
        });
  });
}

HRESULT MOSAFilesDBHandler::DeleteAll() {
  return Guard([&] {
    RequireOpen();
    auto none = [](sqlite3_stmt*) {};
    Write("delete from folder_data", none);
    Write("delete from files_data", none);
    if (keepsChangeLog_) Write("delete from changelog_data_ex", none);
  });
}

HRESULT MOSAFilesDBHandler::DeleteItem(LONGLONG uid, bool logChange) {
  return Guard([&] {
    RequireOpen();
    LONGLONG folder = 0;
    // The log entry needs the folder, which has to be read while the row exists. With a change log
    // an unknown uid therefore raises ORB_E_NOT_FOUND; without one, deleting it succeeds and
    // changes nothing.
    if (keepsChangeLog_) folder = ItemFolder(uid, "files_data");
    Write("delete from files_data where uid=?", [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); });
    if (!keepsChangeLog_ || !logChange) return;
    ChangeRecord change{uid, folder, kChangeDeleted, kItemKindFile, 0};
    Check(AddChange(&change));
  });
}

HRESULT MOSAFilesDBHandler::ReadItemData(LONGLONG uid, DWORD* length, HeapBlock* data, LONG part) {
  return Guard([&] {
    CheckPointer(length);
    CheckPointer(data);
    *length = 0;
    data->reset();
    RequireOpen();
    if (part != kPartFileData && part != kPartMetadata) Raise(ORB_E_INVALID_ARGUMENT);
    LONGLONG bytes = 0;
    Run(part == kPartFileData ? "select file_data_len,file_data from files_data where uid=?"
                              : "select meta_data_len,meta_data from files_data where uid=?",
        [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); },
        [&](sqlite3_stmt* s) {
          ReadBlob(s, 1, data, &bytes);
          return false;
        });
    // A missing row, a NULL blob and an empty blob all end here with the same error. The length
    // reported otherwise is the blob's own size, not the length column.
    if (!*data) Raise(ORB_E_NOT_FOUND);
    *length = static_cast<DWORD>(bytes);
  });
}

HRESULT MOSAFilesDBHandler::UpdateItemData(LONGLONG uid, DWORD length, const BYTE* data, LONG part) {
  return Guard([&] {
    RequireOpen();
    if (length == 0) Raise(ORB_E_INVALID_ARGUMENT);
    CheckPointer(data);
    if (part != kPartFileData && part != kPartMetadata) Raise(ORB_E_INVALID_ARGUMENT);
    LONG rows = 0;
    // An UPDATE that matches no row is a success for SQLite, so existence is tested first to
    // report ORB_E_NOT_FOUND.
    Check(CountRows("select uid from files_data where uid=?", uid, &rows));
    if (rows == 0) Raise(ORB_E_NOT_FOUND);
    const LONGLONG now = GetCurrentTimeStamp();
    Write(part == kPartFileData
              ? "update files_data set file_data_len=?, file_data=?, modified_time_stamp=? where uid=?"
              : "update files_data set meta_data_len=?, meta_data=?, modified_time_stamp=? where uid=?",
          [&](sqlite3_stmt* s) {
            BindInt64(s, 1, length);
            BindBlob(s, 2, data, length);
            BindInt64(s, 3, now);
            BindInt64(s, 4, uid);
          });
    if (!keepsChangeLog_) return;
    ChangeRecord change{uid, 0, kChangeReplaced, kItemKindFile, 0};
    Check(AddChange(&change));
  });
}

HRESULT MOSAFilesDBHandler::FreeItemData(BYTE* data) {
  HeapFree(GetProcessHeap(), 0, data);
  return S_OK;
}

// Fills only the selected fields, and a NULL column leaves its field alone, so a reused record can
// keep old values. InsertItem passes a fresh one for that reason.
HRESULT MOSAFilesDBHandler::ReadShortRecord(LONGLONG uid, MediaRecord* record, bool withMetadata) {
  return Guard([&] {
    CheckPointer(record);
    RequireOpen();
    bool found = false;
    Run(withMetadata ? "select uid, folder_uid, version, file_name, file_path_device, file_size, "
                       "file_modified_time, meta_data_len, file_data_len, meta_data from "
                       "files_data where uid=?"
                     : "select uid, folder_uid, version, file_name, file_path_device, file_size, "
                       "file_modified_time, meta_data_len, file_data_len from files_data where "
                       "uid=?",
        [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); },
        [&](sqlite3_stmt* s) {
          found = true;
          ReadInt64(s, 0, &record->uid);
          ReadInt64(s, 1, &record->folderUid);
          ReadInt64(s, 2, &record->version);
          ReadText(s, 3, &record->fileName);
          ReadText(s, 4, &record->devicePath);
          ReadInt64(s, 5, &record->fileSize);
          ReadInt64(s, 6, &record->modifiedTime);
          ReadInt64(s, 7, &record->metadataLength);
          ReadInt64(s, 8, &record->fileDataLength);
          if (withMetadata) {
            record->metadata.reset();
            LONGLONG held = 0;
            ReadBlob(s, 9, &record->metadata, &held);
            // The actual blob size replaces meta_data_len: a column saying 50 beside a 48-byte
            // blob gives 48. Without a blob the column's value stands.
            if (record->metadata) record->metadataLength = held;
          }
          return false;
        });
    if (!found) Raise(ORB_E_NOT_FOUND);
  });
}

// Reads the descriptive columns and the two lengths but no blob contents; ReadItemData fetches
// those. The indexes follow the select list, so a column added in its middle shifts the ones after
// it.
HRESULT MOSAFilesDBHandler::ReadItemRecord(LONGLONG uid, MediaRecord* record) {
  return Guard([&] {
    CheckPointer(record);
    RequireOpen();
    bool found = false;
    Run("select uid, folder_uid, version, file_name, file_type, file_path_device, file_path_pc, "
        "file_size, file_created_time, file_modified_time, file_accessed_time, file_attributes, "
        "meta_data_len, file_data_len from files_data where uid=?",
        [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); },
        [&](sqlite3_stmt* s) {
          found = true;
          ReadInt64(s, 0, &record->uid);
          ReadInt64(s, 1, &record->folderUid);
          ReadInt64(s, 2, &record->version);
          ReadText(s, 3, &record->fileName);
          ReadText(s, 4, &record->fileType);
          ReadText(s, 5, &record->devicePath);
          ReadText(s, 6, &record->pcPath);
          ReadInt64(s, 7, &record->fileSize);
          ReadInt64(s, 8, &record->createdTime);
          ReadInt64(s, 9, &record->modifiedTime);
          ReadInt64(s, 10, &record->accessedTime);
          ReadInt64(s, 11, &record->attributes);
          ReadInt64(s, 12, &record->metadataLength);
          ReadInt64(s, 13, &record->fileDataLength);
          return false;
        });
    if (!found) Raise(ORB_E_NOT_FOUND);
  });
}

// Adds the item, or replaces the stored row when the record differs. A logged difference replaces
// the row and writes a change record, a quiet one only replaces it, and with neither the row and
// its time stamp stay as they are.
HRESULT MOSAFilesDBHandler::InsertItem(LONGLONG uid, MediaRecord* record) {
  return Guard([&] {
    RequireOpen();
    CheckPointer(record);
    CheckBlock(record->metadata, record->metadataLength);
    CheckBlock(record->fileData, record->fileDataLength);
    MediaRecord stored;
    HRESULT read = ReadShortRecord(uid, &stored, true);
    // Not found is the normal case of a new item; other read errors end the call before the row is
    // touched.
    if (FAILED(read) && read != ORB_E_NOT_FOUND) Raise(read);
    const bool existed = SUCCEEDED(read);
    bool logged = !existed;
    if (existed) {
      const LONGLONG folder = record->folderUid;
      // A changed name counts here only in folders 2 and 3. Elsewhere, going from "a.jpg" to
      // "b.jpg" with all else equal leaves the stored row untouched.
      logged = stored.version != record->version || stored.fileSize != record->fileSize ||
               stored.modifiedTime != record->modifiedTime ||
               NewWhereNone(stored.fileName, record->fileName) ||
               ((folder == 2 || folder == 3) && BothNamedAndDifferent(stored.fileName, record->fileName)) ||
               NewWhereNone(stored.devicePath, record->devicePath) || stored.folderUid != folder;
      bool quiet = false;
      if (!logged) {
        const bool media = folder == 10 || folder == 11;
        // In folders 10 and 11 a metadata difference is quiet. In folder 1 with version 0 only a
        // changed length is: 40 to 60 bytes is quiet, while different bytes at the same length are
        // logged.
        if (stored.metadataLength != record->metadataLength) {
          (media || (folder == 1 && record->version == 0) ? quiet : logged) = true;
        }
        if (MetadataBytesDiffer(stored, *record)) (media ? quiet : logged) = true;
        // File data is compared by length alone, since ReadShortRecord does not load its bytes.
        if (stored.fileDataLength != record->fileDataLength) quiet = true;
      }
      if (!logged && !quiet) return;
      // Logging is off for this delete because the delete and insert are recorded once, at the
      // end, as a replacement.
      Check(DeleteItem(uid, false));
    }
    const LONGLONG now = GetCurrentTimeStamp();
    Write(
        "insert into files_data (uid,folder_uid,version,file_name,file_type,file_path_device,"
        "file_path_pc,file_size,file_created_time,file_modified_time,file_accessed_time,"
        "file_attributes,meta_data_len,meta_data,file_data_len,file_data,modified_time_stamp)"
        "values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        [&](sqlite3_stmt* s) {
          BindInt64(s, 1, uid);
          BindInt64(s, 2, record->folderUid);
          BindInt64(s, 3, record->version);
          BindText(s, 4, record->fileName.get());
          BindText(s, 5, record->fileType.get());
          BindText(s, 6, record->devicePath.get());
          BindText(s, 7, record->pcPath.get());
          BindInt64(s, 8, record->fileSize);
          BindInt64(s, 9, record->createdTime);
          BindInt64(s, 10, record->modifiedTime);
          BindInt64(s, 11, record->accessedTime);
          BindInt64(s, 12, record->attributes);
          // Length and blob are bound together or both stay NULL, so a length given without a
          // block is not stored.
          if (record->metadataLength != 0 && record->metadata) {
            BindInt64(s, 13, record->metadataLength);
            BindBlob(s, 14, record->metadata.get(), record->metadataLength);
          }
          if (record->fileDataLength != 0 && record->fileData) {
            BindInt64(s, 15, record->fileDataLength);
            BindBlob(s, 16, record->fileData.get(), record->fileDataLength);
          }
          BindInt64(s, 17, now);
        });
    if (!keepsChangeLog_ || !logged) return;
    ChangeRecord change{uid, record->folderUid, existed ? kChangeReplaced : kChangeAdded,
                        kItemKindFile, 0};
    Check(AddChange(&change));
  });
}

}  // namespace orbpim
