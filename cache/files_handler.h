// MOSAFilesDBHandler: the media files store, one files_data row per file (its attributes, and
// optionally its metadata blob and its data). The change log is written only when the
// handler keeps one (the common layer sets it for the store it serves).
//
// InsertItem(uid, record): ORB_E_NOT_READY; ORB_E_POINTER for a null record;
// ORB_E_INVALID_ARGUMENT when a length is larger than its heap block. A new file is stored
// (and logged as added). A stored file is rewritten when it changed:
//   - logged: a different version, file size, modified time or folder; a stored name or
//     device path that is null while the new one is not; different names in folders 2 and 3;
//     different metadata length, except in folders 10 and 11 and in folder 1 with version 0;
//     different metadata bytes, except in folders 10 and 11;
//   - not logged: the metadata differences excepted above, a different file data length.
// Unchanged files are not written. A rewritten row gets every column from the record and now
// as its modified_time_stamp; a blob is stored only with a non-zero length and a block.
//
// The part selector of ReadItemData and UpdateItemData: 1 the file data, 2 the metadata,
// anything else ORB_E_INVALID_ARGUMENT. UpdateItemData logs a replace with folder uid 0.
// DeleteItem: with a change log, ORB_E_NOT_FOUND for no row and a delete logged when asked;
// without one, deleting a missing row is S_OK.
#pragma once

#include "cache/db_handler.h"

namespace orbpim {

class MOSAFilesDBHandler final : public CMOSADBHandler {
 public:
  explicit MOSAFilesDBHandler(bool keepsChangeLog = false) : keepsChangeLog_(keepsChangeLog) {}

  void SetKeepsChangeLog(bool keeps) { keepsChangeLog_ = keeps; }
  bool KeepsChangeLog() const { return keepsChangeLog_; }

  HRESULT Open(const char16_t* path) override;
  HRESULT Close() override;
  HRESULT GetAllItemUids(std::vector<LONGLONG>* uids) override;
  HRESULT GetFolderItemUids(LONGLONG folderUid, std::vector<LONGLONG>* uids) override;
  HRESULT DeleteAll() override;
  HRESULT DeleteItem(LONGLONG uid, bool logChange) override;
  HRESULT ReadItemData(LONGLONG uid, DWORD* length, HeapBlock* data, LONG part) override;
  HRESULT UpdateItemData(LONGLONG uid, DWORD length, const BYTE* data, LONG part) override;
  HRESULT FreeItemData(BYTE* data) override;

  HRESULT InsertItem(LONGLONG uid, MediaRecord* record);
  // The full reader: every column but the two blobs (the lengths are the stored ones).
  // ORB_E_NOT_FOUND when there is no row.
  HRESULT ReadItemRecord(LONGLONG uid, MediaRecord* record);
  // The short reader used for comparisons: uid, folder, version, file name, device path, file
  // size, modified time and the two lengths; with `withMetadata` also the metadata blob
  // (metadataLength then tells the bytes held). ORB_E_NOT_FOUND when there is no row.
  HRESULT ReadShortRecord(LONGLONG uid, MediaRecord* record, bool withMetadata);

 private:
  bool keepsChangeLog_;
};

}  // namespace orbpim
