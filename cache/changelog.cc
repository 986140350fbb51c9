// The change log: one row of changelog_data_ex per change to the cached items and folders,
// time-stamped in a sequence that strictly increases per handler object.
#include "cache/db_handler.h"
#include "orbpim/raise.h"

namespace orbpim {

// AddChange stores rising stamps, so the newest row by rowid also carries the highest stamp and no
// max() over the log is needed.
HRESULT CMOSADBHandler::GetLastChangeTimeStamp(LONGLONG* stamp) {
  return Guard([&] {
    CheckPointer(stamp);
    RequireOpen();
    // The last row in table order (rowid order), without reading the whole log.
    Run("select modified_time_stamp from changelog_data_ex order by rowid desc limit 1",
        [](sqlite3_stmt*) {},
        [&](sqlite3_stmt* s) {
          ReadInt64(s, 0, stamp);
          return false;
        },
        OnError::kRestartOnce);
  });
}

HRESULT CMOSADBHandler::AddChange(ChangeRecord* record) {
  return Guard([&] {
    RequireOpen();
    CheckPointer(record);
    // Zero means the sequence has not been loaded yet; starting from the log's last row keeps new
    // stamps above those already stored by an earlier handler object.
    if (lastChangeStamp_ == 0) Check(GetLastChangeTimeStamp(&lastChangeStamp_));
    if (record->modifiedTimeStamp == 0) record->modifiedTimeStamp = GetCurrentTimeStamp();
    // A stamp at or below the last one is moved up by one past it: with 100 as the last stamp, 90
    // and 100 are both stored as 101, while 150 stays 150. The record keeps its own stamp; only
    // the row gets the adjusted one.
    const LONGLONG stored =
        record->modifiedTimeStamp > lastChangeStamp_ ? record->modifiedTimeStamp : lastChangeStamp_ + 1;
    Write(
        "insert into changelog_data_ex (uid,folder_uid,operation,item, modified_time_stamp) "
        "values (?,?,?,?,?)",
        [&](sqlite3_stmt* s) {
          BindInt64(s, 1, record->uid);
          BindInt64(s, 2, record->folderUid);
          BindInt64(s, 3, record->operation);
          BindInt64(s, 4, record->item);
          BindInt64(s, 5, stored);
        });
    // Only a row really written moves the sequence on.
    lastChangeStamp_ = stored;
  });
}

HRESULT CMOSADBHandler::PruneChanges(LONGLONG uid, LONGLONG before) {
  return Guard([&] {
    RequireOpen();
    // Uid 0 selects the rows of all items. The bound itself is kept: with before = 500, a row
    // stamped 499 goes and one stamped 500 stays.
    if (uid == 0) {
      Write("delete from changelog_data_ex where modified_time_stamp < ?",
            [&](sqlite3_stmt* s) { BindInt64(s, 1, before); });
    } else {
      Write("delete from changelog_data_ex where modified_time_stamp < ? AND uid=?",
            [&](sqlite3_stmt* s) {
              BindInt64(s, 1, before);
              BindInt64(s, 2, uid);
            });
    }
  });
}

HRESULT CMOSADBHandler::GetChanges(LONGLONG uid, LONGLONG since) {
  HRESULT hr = Guard([&] {
    RequireOpen();
    // Rows are appended to what changes_ already holds, so the size at the start is what tells
    // whether this call found anything.
    std::size_t before = changes_.size();
    auto row = [&](sqlite3_stmt* s) {
      auto r = std::make_unique<ChangeRecord>();
      LONGLONG operation = 0, item = 0;
      // The query is a select *, so these indexes rely on the table's column order: uid, folder,
      // operation, item, stamp. Changing that order in the schema means changing them here.
      ReadInt64(s, 0, &r->uid);
      ReadInt64(s, 1, &r->folderUid);
      ReadInt64(s, 2, &operation);
      ReadInt64(s, 3, &item);
      ReadInt64(s, 4, &r->modifiedTimeStamp);
      r->operation = static_cast<LONG>(operation);
      r->item = static_cast<LONG>(item);
      changes_.push_back(std::move(r));
      return true;
    };
    if (uid == 0) {
      Run("select * from changelog_data_ex where modified_time_stamp > ?",
          [&](sqlite3_stmt* s) { BindInt64(s, 1, since); }, row, OnError::kRestartOnce);
    } else {
      Run("select * from changelog_data_ex where modified_time_stamp > ? AND uid=?",
          [&](sqlite3_stmt* s) {
            BindInt64(s, 1, since);
            BindInt64(s, 2, uid);
          },
          row, OnError::kRestartOnce);
    }
    if (changes_.size() == before) Raise(ORB_E_NOT_FOUND);
  });
  // An empty result counts as a failure here too, and clearing drops the rows gathered by earlier
  // calls as well.
  if (FAILED(hr)) changes_.clear();
  return hr;
}

}  // namespace orbpim
