/*
 * Stores items as binary blobs in SQLite tables and notes changes to them in a change log.
 * CBlobDBHandler does the work for each kind of item, steered by the table name, item kind, column
 * layout and schema that the small classes at the end pass to its constructor. Those with extra
 * columns wrap InsertBlob and ReadBlobRecord, handing over pointers to their extra fields in an
 * Extras. The bodies run inside Guard, so a failed check or Raise leaves the method as an HRESULT.
 * The database must be opened before items are read or written.
 */
#include "blob_handlers.h"

#include "schemas.h"
#include "orbpim/raise.h"

namespace orbpim {
namespace {

// Stored blobs handed out by ReadItemRecord are at most this long.
constexpr LONGLONG kMaxRecordBlob = 0xFFFFFE;

}  // namespace

HRESULT CBlobDBHandler::Open(const char16_t* path) { return OpenDatabase(path, schema_); }

HRESULT CBlobDBHandler::Close() {
  CloseDatabase();
  return S_OK;
}

HRESULT CBlobDBHandler::GetAllItemUids(std::vector<LONGLONG>* uids) {
  return Guard([&] {
    CheckPointer(uids);
    RequireOpen();
    // A table name can't be a bound SQL parameter, so it is joined into the text; table_ comes
    // from the constructors' literals, while values such as uids are bound.
    Run(Sql(SqlText("select uid from "), table_), [](sqlite3_stmt*) {},
        [&](sqlite3_stmt* s) {
          // Uids are appended, so entries already in the caller's vector stay. A row whose uid is
          // not stored as an integer is skipped.
          if (sqlite3_column_type(s, 0) == SQLITE_INTEGER) uids->push_back(sqlite3_column_int64(s, 0));
          return true;
        });
  });
}

HRESULT CBlobDBHandler::GetFolderItemUids(LONGLONG folderUid, std::vector<LONGLONG>* uids) {
  return Guard([&] {
    CheckPointer(uids);
    RequireOpen();
    Run(Sql(SqlText("select uid from "), table_, SqlText(" where folder_uid=?")),
        [&](sqlite3_stmt* s) { BindInt64(s, 1, folderUid); },
        [&](sqlite3_stmt* s) {
          if (sqlite3_column_type(s, 0) == SQLITE_INTEGER) uids->push_back(sqlite3_column_int64(s, 0));
          return true;
        });
  });
}

HRESULT CBlobDBHandler::DeleteAll() {
  return Guard([&] {
    RequireOpen();
    auto none = [](sqlite3_stmt*) {};
    // The change log is emptied along with the folders and items, so the deleted items leave no
    // kChangeDeleted entries behind.
    Write("delete from folder_data", none);
    Write("delete from changelog_data_ex", none);
    Write(Sql(SqlText("delete from "), table_), none);
  });
}

void CBlobDBHandler::DeleteRows(LONGLONG uid) {
  Write(Sql(SqlText("delete from "), table_, SqlText(" where uid=?")),
        [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); });
}

HRESULT CBlobDBHandler::DeleteItem(LONGLONG uid, bool logChange) {
  return Guard([&] {
    // Looked up before the row goes, because the change record needs the folder and the row that
    // holds it is about to be deleted.
    const LONGLONG folder = ItemFolder(uid, table_);
    DeleteRows(uid);
    // InsertBlob passes false here when it replaces a row, as it logs the replacement itself.
    if (!logChange) return;
    ChangeRecord change{uid, folder, kChangeDeleted, itemKind_, 0};
    Check(AddChange(&change));
  });
}

HRESULT CBlobDBHandler::ReadItemData(LONGLONG uid, DWORD* length, HeapBlock* data, LONG /*part*/) {
  return Guard([&] {
    CheckPointer(length);
    CheckPointer(data);
    *length = 0;
    // Both outputs are cleared before anything can fail, so after an error the caller holds no
    // stale length or block.
    data->reset();
    RequireOpen();
    LONGLONG bytes = 0;
    Run(Sql(SqlText("select binary_data from "), table_, SqlText(" where uid=?")),
        [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); },
        [&](sqlite3_stmt* s) {
          ReadBlob(s, 0, data, &bytes);
          return false;
        });
    // The test is on the block, not on whether a row was seen: a row that yields no data is
    // reported as ORB_E_NOT_FOUND, just like a missing uid.
    if (!*data) Raise(ORB_E_NOT_FOUND);
    *length = static_cast<DWORD>(bytes);
  });
}

HRESULT CBlobDBHandler::UpdateItemData(LONGLONG uid, DWORD length, const BYTE* data, LONG /*part*/) {
  return Guard([&] {
    RequireOpen();
    // Empty data is refused, so an item's blob can be replaced here but not cleared.
    if (length == 0) Raise(ORB_E_INVALID_ARGUMENT);
    CheckPointer(data);
    const LONGLONG folder = ItemFolder(uid, table_);
    const LONGLONG now = GetCurrentTimeStamp();
    // Folder, status and text columns keep their values; the blob, its length and the time stamp
    // change together.
    Write(Sql(SqlText("update "), table_,
              SqlText(" set binary_data_length=?, binary_data=?, modified_time_stamp=? where uid=?")),
          [&](sqlite3_stmt* s) {
            BindInt64(s, 1, length);
            BindBlob(s, 2, data, length);
            BindInt64(s, 3, now);
            BindInt64(s, 4, uid);
          });
    ChangeRecord change{uid, folder, kChangeReplaced, itemKind_, 0};
    Check(AddChange(&change));
  });
}

HRESULT CBlobDBHandler::FreeItemData(BYTE* data) {
  HeapFree(GetProcessHeap(), 0, data);  // ignores null and foreign pointers
  return S_OK;
}

HRESULT CBlobDBHandler::InsertBlob(LONGLONG uid, ItemRecord* record, const Extras& extras) {
  return Guard([&] {
    RequireOpen();
    CheckPointer(record);
    CheckPointer(record->data);
    bool existed = false;
    Check(RecordExists("uid", table_, uid, &existed));
    if (existed) {
      // Starts true so that a record without a time stamp (0) still gets its content compared.
      // With a stamp that differs, the comparison below is skipped and the row is rewritten even
      // if the bytes are equal.
      bool same = true;
      if (record->modifiedTimeStamp != 0)
        Check(CompareTimeStamp(uid, record->modifiedTimeStamp, table_, &same));
      if (same) {
        bool folderSame = false, dataSame = false;
        Check(CompareItem(uid, record->folderUid, table_, record->data, record->dataLength,
                          &folderSame, &dataSame));
        if (dataSame && columns_ == Columns::kMms) {
          // No status can equal -1: a DWORD widened to LONGLONG is never negative (0xFFFFFFFF
          // becomes 4294967295). If no status is read, the item therefore counts as changed.
          LONGLONG stored = -1;
          Run("select status from mms_data where uid=?",
              [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); },
              [&](sqlite3_stmt* s) {
                ReadInt64(s, 0, &stored);
                return false;
              });
          dataSame = stored == static_cast<LONGLONG>(*extras.status);
        }
        // Nothing is written or logged for an unchanged item, and the stored row keeps its old
        // time stamp.
        if (folderSame && dataSame) return;
      }
    }
    // Checked once it is known to be new or changed (an unchanged item is not parsed), and
    // before the old row goes.
    BeforeInsert(*record);
    // Deleted without logging, so that a replacement shows up as one kChangeReplaced entry and not
    // as a deletion followed by an insertion.
    if (existed) Check(DeleteItem(uid, false));
    // The stamp is set in the caller's record, which thus holds the value stored in the row.
    if (record->modifiedTimeStamp == 0) record->modifiedTimeStamp = GetCurrentTimeStamp();
    const bool hasData = record->dataLength != 0 && record->data != nullptr;
    // Binds the columns all layouts share. Length, data and time stamp sit side by side from
    // lengthIndex: 3, 4, 5 normally, but 4, 5, 6 for MMS, whose status takes 3. Without data, the
    // length and data parameters stay unbound, which SQLite stores as NULL.
    auto bindCommon = [&](sqlite3_stmt* s, int lengthIndex) {
      BindInt64(s, 1, uid);
      BindInt64(s, 2, record->folderUid);
      if (hasData) {
        BindInt64(s, lengthIndex, record->dataLength);
        BindBlob(s, lengthIndex + 1, record->data, record->dataLength);
      }
      BindInt64(s, lengthIndex + 2, record->modifiedTimeStamp);
    };
    // The layouts with extra columns name their table outright, so it must match the table_ given
    // by the constructor, which the existence check and the delete use. Each case dereferences
    // just the Extras pointers of its own layout.
    switch (columns_) {
      case Columns::kPlain:
        Write(Sql(SqlText("insert into "), table_,
                  SqlText(" (uid,folder_uid,binary_data_length,binary_data,modified_time_stamp) "
                          "values (?,?,?,?,?)")),
              [&](sqlite3_stmt* s) { bindCommon(s, 3); });
        break;
      case Columns::kBookmark:
        Write(
            "insert into bookmark_data (uid,folder_uid,binary_data_length,binary_data,"
            "modified_time_stamp,generic_text_field) values (?,?,?,?,?,?)",
            [&](sqlite3_stmt* s) {
              bindCommon(s, 3);
              // Empty text is left unbound and so stored as NULL.
              if (!extras.genericText->empty()) BindText(s, 6, extras.genericText->get());
            });
        break;
      case Columns::kGenericFile:
        Write(
            "insert into GENERIC_FILE_DATA (uid,folder_uid,binary_data_length,binary_data,"
            "modified_time_stamp,generic_text_field, mime_type) values (?,?,?,?,?,?,?)",
            [&](sqlite3_stmt* s) {
              bindCommon(s, 3);
              if (!extras.genericText->empty()) BindText(s, 6, extras.genericText->get());
              if (!extras.mimeType->empty()) BindText(s, 7, extras.mimeType->get());
            });
        break;
      case Columns::kMms:
        Write(
            "insert into mms_data (uid,folder_uid,status,binary_data_length,binary_data,"
            "modified_time_stamp) values (?,?,?,?,?,?)",
            [&](sqlite3_stmt* s) {
              bindCommon(s, 4);
              BindInt64(s, 3, *extras.status);
            });
        break;
    }
    AfterInsert(uid, *record);
    ChangeRecord change{uid, record->folderUid, existed ? kChangeReplaced : kChangeAdded, itemKind_,
                        0};
    Check(AddChange(&change));
  });
}

HRESULT CBlobDBHandler::ReadBlobRecord(LONGLONG uid, ItemRecord* record, const Extras& extras) {
  return Guard([&] {
    CheckPointer(record);
    RequireOpen();
    std::string sql;
    switch (columns_) {
      case Columns::kPlain:
        sql = Sql(SqlText("select uid, folder_uid, binary_data_length, binary_data, "
                          "modified_time_stamp from "),
                  table_, SqlText(" where uid=?"));
        break;
      case Columns::kBookmark:
        sql = "select uid, folder_uid, binary_data_length, binary_data, modified_time_stamp,"
              "generic_text_field from bookmark_data where uid=?";
        break;
      case Columns::kGenericFile:
        sql = "select uid, folder_uid, binary_data_length, binary_data, modified_time_stamp, "
              "generic_text_field, mime_type from GENERIC_FILE_DATA where uid=?";
        break;
      case Columns::kMms:
        sql = "select uid, folder_uid, status, binary_data_length, binary_data, "
              "modified_time_stamp from mms_data where uid=?";
        break;
    }
    // For MMS the length, data and time stamp are columns 3, 4 and 5 instead of 2, 3 and 4.
    const int shift = columns_ == Columns::kMms ? 1 : 0;  // the status column comes third
    bool found = false;
    Run(sql, [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); },
        [&](sqlite3_stmt* s) {
          found = true;
          ReadInt64(s, 0, &record->uid);
          ReadInt64(s, 1, &record->folderUid);
          if (columns_ == Columns::kMms) {
            LONGLONG status = 0;
            ReadInt64(s, 2, &status);
            *extras.status = static_cast<DWORD>(status);
          }
          LONGLONG stored = 0;
          ReadInt64(s, 2 + shift, &stored);
          // The record's earlier block is released and its pointer cleared first, so a row whose
          // data is not copied leaves the record empty rather than with old bytes.
          record->ownedData.reset();
          record->data = nullptr;
          record->dataLength = 0;
          // Generic files are copied at any non-zero length. For the others, a stored length of
          // 16777215, one above the limit, still succeeds with the remaining fields filled, but
          // data is null and dataLength 0.
          const bool copy = columns_ == Columns::kGenericFile ? stored != 0
                                                              : stored >= 1 && stored <= kMaxRecordBlob;
          if (copy) {
            ReadBlob(s, 3 + shift, &record->ownedData, &record->dataLength);
            // data merely points into ownedData, so it is valid only while the record keeps that
            // block.
            record->data = record->ownedData.get();
          }
          ReadInt64(s, 4 + shift, &record->modifiedTimeStamp);
          if (columns_ == Columns::kBookmark || columns_ == Columns::kGenericFile)
            ReadText(s, 5, extras.genericText);
          if (columns_ == Columns::kGenericFile) ReadText(s, 6, extras.mimeType);
          return false;
        });
    // The record is written only when a row arrives, so for an unknown uid it keeps its previous
    // contents.
    if (!found) Raise(ORB_E_NOT_FOUND);
  });
}

MOSACalendarDBHandler::MOSACalendarDBHandler()
    : CBlobDBHandler("calendar_data", kItemKindCalendar, Columns::kPlain, schema::kCalendar) {}

MOSASMSDBHandler::MOSASMSDBHandler()
    : CBlobDBHandler("sms_data", kItemKindSms, Columns::kPlain, schema::kSms) {}

MOSAEmailDBHandler::MOSAEmailDBHandler()
    : CBlobDBHandler("email_data", kItemKindEmail, Columns::kPlain, schema::kEmail) {}

MOSAMMSDBHandler::MOSAMMSDBHandler()
    : CBlobDBHandler("mms_data", kItemKindMms, Columns::kMms, schema::kMms) {}

HRESULT MOSAMMSDBHandler::InsertItem(LONGLONG uid, MmsRecord* record) {
  // Null is caught here because taking the address of a field needs a real record. A closed
  // database takes precedence over the null pointer, matching InsertBlob, which checks for an open
  // database first.
  if (record == nullptr) return IsOpen() ? ORB_E_POINTER : ORB_E_NOT_READY;
  return InsertBlob(uid, record, Extras{&record->status, nullptr, nullptr});
}

HRESULT MOSAMMSDBHandler::ReadItemRecord(LONGLONG uid, MmsRecord* record) {
  // Here the pointer error comes first, open or not, in the same order as the checks in
  // ReadBlobRecord.
  if (record == nullptr) return ORB_E_POINTER;
  return ReadBlobRecord(uid, record, Extras{&record->status, nullptr, nullptr});
}

MOSABookmarkDBHandler::MOSABookmarkDBHandler()
    : CBlobDBHandler("bookmark_data", kItemKindBookmark, Columns::kBookmark, schema::kBookmarks) {}

HRESULT MOSABookmarkDBHandler::InsertItem(LONGLONG uid, BookmarkRecord* record) {
  if (record == nullptr) return IsOpen() ? ORB_E_POINTER : ORB_E_NOT_READY;
  return InsertBlob(uid, record, Extras{nullptr, &record->genericText, nullptr});
}

HRESULT MOSABookmarkDBHandler::ReadItemRecord(LONGLONG uid, BookmarkRecord* record) {
  if (record == nullptr) return ORB_E_POINTER;
  return ReadBlobRecord(uid, record, Extras{nullptr, &record->genericText, nullptr});
}

MOSAGenericFileDBHandler::MOSAGenericFileDBHandler()
    : CBlobDBHandler("GENERIC_FILE_DATA", kItemKindFile, Columns::kGenericFile,
                     schema::kGenericFiles) {}

HRESULT MOSAGenericFileDBHandler::InsertItem(LONGLONG uid, GenericFileRecord* record) {
  if (record == nullptr) return IsOpen() ? ORB_E_POINTER : ORB_E_NOT_READY;
  // Generic files use two of the three Extras fields, text and MIME type; the status pointer stays
  // null because only the MMS layout reads it.
  return InsertBlob(uid, record, Extras{nullptr, &record->genericText, &record->mimeType});
}

HRESULT MOSAGenericFileDBHandler::ReadItemRecord(LONGLONG uid, GenericFileRecord* record) {
  if (record == nullptr) return ORB_E_POINTER;
  return ReadBlobRecord(uid, record, Extras{nullptr, &record->genericText, &record->mimeType});
}

}  // namespace orbpim
