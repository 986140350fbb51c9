// The handlers whose content table holds each item as one blob (a vCalendar entry, a
// vMessage, an MMS, a vBookmark, a landmark collection; contacts and contact groups build
// on the same base in their own files). They share one insert-or-replace rule:
//
// InsertItem(uid, record): stores the item, replacing a row of the same uid.
//   1. ORB_E_NOT_READY without a connection; ORB_E_POINTER for a null record or data.
//   2. An existing row is compared: when the record has a stamp (not 0) that differs from the
//      stored one, it is replaced; otherwise it is replaced unless folder and data are the
//      same (MMS: the same length and status, the bytes are not compared), in which case
//      nothing at all is written (S_OK, no change-log row).
//   3. The row is written (a record stamp of 0 becomes now, written back into the record),
//      then one change-log row: replaced (4) or added (1), with the handler's item code.
//   A failure after the old row was deleted leaves it deleted: the caller runs the insert in
//   a savepoint of its batch when it must be all or nothing.
//
// ReadItemRecord(uid, record): fills the record from the row (ORB_E_NOT_FOUND for none). The
// data is copied into record->ownedData only when its stored length is 1 to 16,777,214
// bytes (generic files: any non-zero length); dataLength always tells the bytes held.
#pragma once

#include "cache/db_handler.h"

namespace orbpim {

class CBlobDBHandler : public CMOSADBHandler {
 public:
  // The shape of a blob table's rows beyond the five common columns.
  enum class Columns { kPlain, kBookmark, kGenericFile, kMms };

  HRESULT Open(const char16_t* path) override;
  HRESULT Close() override;
  HRESULT GetAllItemUids(std::vector<LONGLONG>* uids) override;
  HRESULT GetFolderItemUids(LONGLONG folderUid, std::vector<LONGLONG>* uids) override;
  // Empties folder_data, changelog_data_ex and the content table(s).
  HRESULT DeleteAll() override;
  // ORB_E_NOT_FOUND (nothing deleted) when there is no row; logs a delete (2) when asked.
  HRESULT DeleteItem(LONGLONG uid, bool logChange) override;
  // ORB_E_NOT_FOUND with *length 0 and *data empty for no row or a NULL or empty blob.
  HRESULT ReadItemData(LONGLONG uid, DWORD* length, HeapBlock* data, LONG part) override;
  // ORB_E_INVALID_ARGUMENT for length 0, ORB_E_POINTER for null data, ORB_E_NOT_FOUND for no
  // row; logs a replace (4).
  HRESULT UpdateItemData(LONGLONG uid, DWORD length, const BYTE* data, LONG part) override;
  HRESULT FreeItemData(BYTE* data) override;

  SqlName table() const { return table_; }
  LONG itemKind() const { return itemKind_; }

 protected:
  CBlobDBHandler(SqlName table, LONG itemKind, Columns columns,
                 std::span<const TableDefinition> schema)
      : table_(table), itemKind_(itemKind), columns_(columns), schema_(schema) {}

  // What the extended rows carry besides the ItemRecord (unused fields null).
  struct Extras {
    DWORD* status = nullptr;
    platform::Bstr* genericText = nullptr;
    platform::Bstr* mimeType = nullptr;
  };
  HRESULT InsertBlob(LONGLONG uid, ItemRecord* record, const Extras& extras);
  HRESULT ReadBlobRecord(LONGLONG uid, ItemRecord* record, const Extras& extras);

  // Hooks of the contacts handler, run inside InsertBlob (raising their failures): before
  // anything is looked at, and after the row is written, before its change is logged.
  virtual void BeforeInsert(const ItemRecord& /*record*/) {}
  virtual void AfterInsert(LONGLONG /*uid*/, const ItemRecord& /*record*/) {}
  // The deletes of one item's rows; the contacts handler adds its search rows.
  virtual void DeleteRows(LONGLONG uid);

 private:
  const SqlName table_;
  const LONG itemKind_;
  const Columns columns_;
  const std::span<const TableDefinition> schema_;
};

class MOSACalendarDBHandler final : public CBlobDBHandler {
 public:
  MOSACalendarDBHandler();
  HRESULT InsertItem(LONGLONG uid, ItemRecord* record) { return InsertBlob(uid, record, {}); }
  HRESULT ReadItemRecord(LONGLONG uid, ItemRecord* record) { return ReadBlobRecord(uid, record, {}); }
};

class MOSASMSDBHandler final : public CBlobDBHandler {
 public:
  MOSASMSDBHandler();
  HRESULT InsertItem(LONGLONG uid, ItemRecord* record) { return InsertBlob(uid, record, {}); }
  HRESULT ReadItemRecord(LONGLONG uid, ItemRecord* record) { return ReadBlobRecord(uid, record, {}); }
};

// E-mail messages, each an e-mail document as the phone sends it.
class MOSAEmailDBHandler final : public CBlobDBHandler {
 public:
  MOSAEmailDBHandler();
  HRESULT InsertItem(LONGLONG uid, ItemRecord* record) { return InsertBlob(uid, record, {}); }
  HRESULT ReadItemRecord(LONGLONG uid, ItemRecord* record) { return ReadBlobRecord(uid, record, {}); }
};

class MOSAMMSDBHandler final : public CBlobDBHandler {
 public:
  MOSAMMSDBHandler();
  HRESULT InsertItem(LONGLONG uid, MmsRecord* record);
  HRESULT ReadItemRecord(LONGLONG uid, MmsRecord* record);
};

class MOSABookmarkDBHandler final : public CBlobDBHandler {
 public:
  MOSABookmarkDBHandler();
  HRESULT InsertItem(LONGLONG uid, BookmarkRecord* record);
  HRESULT ReadItemRecord(LONGLONG uid, BookmarkRecord* record);
};

// Landmarks.
class MOSAGenericFileDBHandler final : public CBlobDBHandler {
 public:
  MOSAGenericFileDBHandler();
  HRESULT InsertItem(LONGLONG uid, GenericFileRecord* record);
  HRESULT ReadItemRecord(LONGLONG uid, GenericFileRecord* record);
};

}  // namespace orbpim
