// MOSANotesDBHandler: notes as UTF-16 text in note_data. Its item data is read and written
// only as NoteRecords: ReadItemData, UpdateItemData and FreeItemData answer
// ORB_E_NOT_SUPPORTED (0x80100024).
//
// InsertItem(uid, record): ORB_E_NOT_READY, ORB_E_POINTER (null record); an existing row with
// the same stamp (or a record without stamp), the same folder and the same text (exact; a
// stored NULL equals a null text) is left alone and nothing is written; otherwise the row is
// replaced or added and the change (4 or 1, item 8) logged. A record stamp of 0 becomes now.
#pragma once

#include "blob_handlers.h"

namespace orbpim {

class MOSANotesDBHandler final : public CBlobDBHandler {
 public:
  MOSANotesDBHandler();

  HRESULT ReadItemData(LONGLONG uid, DWORD* length, HeapBlock* data, LONG part) override;
  HRESULT UpdateItemData(LONGLONG uid, DWORD length, const BYTE* data, LONG part) override;
  HRESULT FreeItemData(BYTE* data) override;

  HRESULT InsertItem(LONGLONG uid, NoteRecord* record);
  // ORB_E_NOT_FOUND when there is no row; an empty stored text gives a null note.
  HRESULT ReadItemRecord(LONGLONG uid, NoteRecord* record);
};

}  // namespace orbpim
