/*
 * Keeps each note as one row of note_data and logs the inserts that change something. An insert
 * looks for a row of that uid first, leaves it alone when stamp, folder and text agree, and
 * otherwise deletes it, writes the new one and logs the change last. Both public record methods
 * run inside Guard, which gives the HRESULT for errors raised in the body.
 */
#include "notes_handler.h"

#include "schemas.h"
#include "orbpim/raise.h"

namespace orbpim {

MOSANotesDBHandler::MOSANotesDBHandler()
    : CBlobDBHandler("note_data", kItemKindNote, Columns::kPlain, schema::kNotes) {}

HRESULT MOSANotesDBHandler::ReadItemData(LONGLONG, DWORD*, HeapBlock*, LONG) {
  return ORB_E_NOT_SUPPORTED;
}
HRESULT MOSANotesDBHandler::UpdateItemData(LONGLONG, DWORD, const BYTE*, LONG) {
  return ORB_E_NOT_SUPPORTED;
}
HRESULT MOSANotesDBHandler::FreeItemData(BYTE*) { return ORB_E_NOT_SUPPORTED; }

HRESULT MOSANotesDBHandler::InsertItem(LONGLONG uid, NoteRecord* record) {
  return Guard([&] {
    RequireOpen();
    CheckPointer(record);
    bool existed = false;
    Check(RecordExists("uid", "note_data", uid, &existed));
    if (existed) {
      bool same = true;
      // A stamp of 0 skips the comparison and leaves same true, so folder and text alone decide.
      if (record->modifiedTimeStamp != 0)
        Check(CompareTimeStamp(uid, record->modifiedTimeStamp, "note_data", &same));
      if (same) {
        bool unchanged = false;
        Run("select folder_uid, note from note_data where uid=?",
            [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); },
            [&](sqlite3_stmt* s) {
              LONGLONG folder = 0;
              // The type is tested first, so a stored NULL folder differs from every folder, even
              // from 0.
              bool folderSame = sqlite3_column_type(s, 0) == SQLITE_INTEGER &&
                                (ReadInt64(s, 0, &folder), folder == record->folderUid);
              bool textSame;
              if (sqlite3_column_type(s, 1) == SQLITE_NULL) {
                textSame = record->note.get() == nullptr;
              } else {
                const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(s, 1));
                // Asked after the text, so it measures the UTF-16 form. It counts bytes: "Buy
                // milk" gives 16, hence a view of 8 units.
                auto bytes = static_cast<std::size_t>(sqlite3_column_bytes16(s, 1));
                textSame = record->note.get() != nullptr && text != nullptr &&
                           std::u16string_view(text, bytes / 2) == record->note.str();
              }
              unchanged = folderSame && textSame;
              return false;
            });
        if (unchanged) return;
      }
      // With false the delete writes no change of its own; the replacement is logged once, at the
      // end.
      Check(DeleteItem(uid, false));
    }
    // Filled in only after the comparison, which needs to see the 0; the caller gets the new stamp
    // back.
    if (record->modifiedTimeStamp == 0) record->modifiedTimeStamp = GetCurrentTimeStamp();
    Write("insert into note_data (uid,folder_uid,note,modified_time_stamp) values (?,?,?,?)",
          [&](sqlite3_stmt* s) {
            BindInt64(s, 1, uid);
            BindInt64(s, 2, record->folderUid);
            BindText(s, 3, record->note.get());
            BindInt64(s, 4, record->modifiedTimeStamp);
          });
    ChangeRecord change{uid, record->folderUid, existed ? kChangeReplaced : kChangeAdded,
                        kItemKindNote, 0};
    Check(AddChange(&change));
  });
}

HRESULT MOSANotesDBHandler::ReadItemRecord(LONGLONG uid, NoteRecord* record) {
  return Guard([&] {
    CheckPointer(record);
    RequireOpen();
    bool found = false;
    Run("select uid, folder_uid, note, modified_time_stamp from note_data where uid=?",
        [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); },
        [&](sqlite3_stmt* s) {
          found = true;
          ReadInt64(s, 0, &record->uid);
          ReadInt64(s, 1, &record->folderUid);
          // A caller may pass a record it has read into before; its old text must not survive a
          // NULL note.
          record->note.reset();
          ReadText(s, 2, &record->note);
          ReadInt64(s, 3, &record->modifiedTimeStamp);
          return false;
        });
    if (!found) Raise(ORB_E_NOT_FOUND);
  });
}

}  // namespace orbpim
