// The folder table: folder_data holds the store's folder tree; items point to their folder
// through folder_uid. Rows are read by position in the column order of the table:
// folder_uid, name, parent_folder_uid, attributes, mime_type, modified_time_stamp.
#include "cache/db_handler.h"
#include "orbpim/raise.h"

namespace orbpim {
namespace {

// Compares a text column with a BSTR by exact UTF-16 code units, case included. A NULL column
// equals nothing, not even a null `text`; a null `text` counts as empty and so matches a stored
// empty string.
bool SameText(sqlite3_stmt* s, int column, BSTR text) {
  if (sqlite3_column_type(s, column) != SQLITE_TEXT) return false;
  const auto* stored = static_cast<const char16_t*>(sqlite3_column_text16(s, column));
  // Asked for after the text16 call, so the byte count belongs to the UTF-16 form; halved below it
  // gives code units, so "Mail" is 8 bytes and 4 units.
  auto bytes = static_cast<std::size_t>(sqlite3_column_bytes16(s, column));
  std::u16string_view given(text ? text : u"", SysStringLen(text));
  return stored != nullptr && std::u16string_view(stored, bytes / 2) == given;
}

}  // namespace

// The flags are in-out: `exists` and `nameSame` are only ever raised to true, and `mimeSame` stays
// untouched when there is no row or nothing to compare. The caller must therefore start them as
// false, false and true, as WriteFolder does.
HRESULT CMOSADBHandler::CompareFolder(LONGLONG folderUid, BSTR name, BSTR mimeType, bool* exists,
                                      bool* nameSame, bool* mimeSame) {
  return Guard([&] {
    CheckPointer(name);
    CheckPointer(exists);
    CheckPointer(nameSame);
    CheckPointer(mimeSame);
    Run("select folder_uid, name, mime_type from folder_data where folder_uid=?",
        [&](sqlite3_stmt* s) { BindInt64(s, 1, folderUid); },
        [&](sqlite3_stmt* s) {
          if (sqlite3_column_type(s, 0) == SQLITE_INTEGER) *exists = true;
          if (SameText(s, 1, name)) *nameSame = true;
          // A stored NULL, or no MIME type given, counts as the same.
          if (SysStringLen(mimeType) > 0 && sqlite3_column_type(s, 2) == SQLITE_TEXT)
            *mimeSame = SameText(s, 2, mimeType);
          return false;
        },
        OnError::kRestartOnce);
  });
}

// Appends the subtree below `folderUid` depth first, each folder ahead of its own children: with 2
// and 3 under 1, and 4 under 2, starting at 1 gives 2, 4, 3. `from` marks where this collection
// starts in `out`; entries before it take no part in the duplicate check.
void CMOSADBHandler::AppendSubFolders(LONGLONG folderUid, std::vector<LONGLONG>* out,
                                      std::size_t from) {
  // The children are gathered first and visited after the query has ended, so the recursion runs
  // no query inside a row callback.
  std::vector<LONGLONG> children;
  Run("select folder_uid from folder_data where parent_folder_uid=?",
      [&](sqlite3_stmt* s) { BindInt64(s, 1, folderUid); },
      [&](sqlite3_stmt* s) {
        if (sqlite3_column_type(s, 0) == SQLITE_INTEGER) children.push_back(sqlite3_column_int64(s, 0));
        return true;
      },
      OnError::kRestartOnce);
  for (LONGLONG child : children) {
    // A folder that is its own ancestor (a damaged tree) must not recurse for ever.
    bool known = false;
    for (std::size_t i = from; i < out->size(); ++i) known = known || (*out)[i] == child;
    if (known || child == folderUid) continue;
    out->push_back(child);
    AppendSubFolders(child, out, from);
  }
}

HRESULT CMOSADBHandler::CollectSubFolders(LONGLONG folderUid, std::vector<LONGLONG>* out) {
  return Guard([&] {
    CheckPointer(out);
    RequireOpen();
    AppendSubFolders(folderUid, out, out->size());
  });
}

// Inserts or updates one folder row and logs the change. Only the name and MIME type decide
// whether a stored row is rewritten: when both match, nothing is written or logged, whatever the
// parent, attributes or time stamp in `record`.
HRESULT CMOSADBHandler::WriteFolder(LONGLONG folderUid, const FolderRecord* record) {
  return Guard([&] {
    CheckPointer(record);
    RequireOpen();
    bool exists = false, nameSame = false, mimeSame = true;
    Check(CompareFolder(folderUid, record->name.get(), record->mimeType.get(), &exists, &nameSame,
                        &mimeSame));
    if (exists && nameSame && mimeSame) return;
    // A time stamp of 0 means none was given, and the current time is stored.
    const LONGLONG stamp =
        record->modifiedTimeStamp != 0 ? record->modifiedTimeStamp : GetCurrentTimeStamp();
    auto bind = [&](sqlite3_stmt* s) {
      BindInt64(s, 1, folderUid);
      BindText(s, 2, record->name.get());
      BindInt64(s, 3, record->parentFolderUid);
      BindInt64(s, 4, record->attributes);
      BindText(s, 5, record->mimeType.get());
      BindInt64(s, 6, stamp);
      // Only the update has a seventh parameter, its where clause; the insert takes six, so
      // binding this one there would be out of range.
      if (exists) BindInt64(s, 7, folderUid);
    };
    if (exists) {
      Write(
          "update folder_data set folder_uid=?, name=?, parent_folder_uid=?, attributes=?, "
          "mime_type=?, modified_time_stamp=? where folder_uid=?",
          bind);
    } else {
      Write(
          "insert into folder_data "
          "(folder_uid,name,parent_folder_uid,attributes,mime_type,modified_time_stamp) "
          "values (?,?,?,?,?,?)",
          bind);
    }
    ChangeRecord change{folderUid, folderUid, exists ? kChangeReplaced : kChangeAdded,
                        kItemKindFolder, 0};
    Check(AddChange(&change));
  });
}

// Expects a row of "select *", so these positions depend on the table's column order; a column put
// in front of or between these six would shift what is read.
void CMOSADBHandler::FillFolder(sqlite3_stmt* s, FolderRecord* record) {
  ReadInt64(s, 0, &record->folderUid);
  ReadText(s, 1, &record->name);
  ReadInt64(s, 2, &record->parentFolderUid);
  ReadInt64(s, 3, &record->attributes);
  ReadText(s, 4, &record->mimeType);
  ReadInt64(s, 5, &record->modifiedTimeStamp);
}

HRESULT CMOSADBHandler::ReadFolder(LONGLONG folderUid, FolderRecord* record) {
  HRESULT hr = Guard([&] {
    CheckPointer(record);
    RequireOpen();
    bool found = false;
    Run("select * from folder_data where folder_uid=?",
        [&](sqlite3_stmt* s) { BindInt64(s, 1, folderUid); },
        [&](sqlite3_stmt* s) {
          found = true;
          FillFolder(s, record);
          return false;
        },
        OnError::kRestartOnce);
    if (!found) Raise(ORB_E_NOT_FOUND);
  });
  // A failure after the texts were read must not leave them in the caller's record. A null record
  // is left out, as there is nothing to release.
  if (FAILED(hr) && hr != ORB_E_POINTER) FreeFolderRecord(record);
  return hr;
}

// Removes just this row and logs the delete, without checking that the row existed; subfolders and
// items are left to DeleteFolder.
void CMOSADBHandler::DeleteFolderOnce(LONGLONG folderUid) {
  Write("delete from folder_data where folder_uid=?",
        [&](sqlite3_stmt* s) { BindInt64(s, 1, folderUid); });
  ChangeRecord change{folderUid, folderUid, kChangeDeleted, kItemKindFolder, 0};
  Check(AddChange(&change));
}

// Deletes a folder, its subtree and their items, with `folderWork_` as both the work list and the
// sign of a nested call. For 1 > 2 > 3 the outermost call deletes row 1, lists 1, 2, 3, calls
// itself for 2 and 3, which delete only their rows, and then deletes the items of all three.
HRESULT CMOSADBHandler::DeleteFolder(LONGLONG folderUid) {
  HRESULT hr = Guard([&] {
    RequireOpen();
    DeleteFolderOnce(folderUid);
    if (!folderWork_.empty()) return;  // a nested call: the outermost one does the rest
    folderWork_.push_back(folderUid);
    // Works although the folder's own row is already gone, since children are found by their
    // parent uid. With `from` 0 the folder itself counts as known, so a parent loop cannot list it
    // twice.
    AppendSubFolders(folderUid, &folderWork_, 0);
    for (std::size_t i = 1; i < folderWork_.size(); ++i) Check(DeleteFolder(folderWork_[i]));
    for (LONGLONG folder : folderWork_) {
      std::vector<LONGLONG> items;
      // Items are found by folder uid in the store's own table, so they can still be listed after
      // the folder rows are deleted.
      Check(GetFolderItemUids(folder, &items));
      for (LONGLONG item : items) Check(DeleteItem(item, true));
    }
  });
  // Emptied by the outermost call only: nested calls find it filled.
  if (!folderWork_.empty() && folderWork_.front() == folderUid) folderWork_.clear();
  return hr;
}

// Walks up from the folder to the top and joins the names with backslashes: "Work" (parent 3)
// under "Mail" (uid 3, parent 0) gives "Mail\Work". `*path` is assigned only at the end, so a
// failure leaves it as it was.
HRESULT CMOSADBHandler::GetFolderPath(LONGLONG folderUid, std::u16string* path) {
  return Guard([&] {
    CheckPointer(path);
    RequireOpen();
    std::vector<std::u16string> names;  // bottom-most first
    std::vector<LONGLONG> visited;
    LONGLONG current = folderUid;
    for (;;) {
      bool found = false;
      LONGLONG parent = 0;
      Run("select * from folder_data where folder_uid=?",
          [&](sqlite3_stmt* s) { BindInt64(s, 1, current); },
          [&](sqlite3_stmt* s) {
            found = true;
            platform::Bstr name;
            ReadText(s, 1, &name);
            names.emplace_back(name.str());
            ReadInt64(s, 2, &parent);
            return false;
          },
          OnError::kRestartOnce);
      // A missing ancestor ends the walk, and the path then starts at the topmost folder found;
      // only a missing starting folder is ORB_E_NOT_FOUND.
      if (!found) break;
      visited.push_back(current);
      // A parent loop in a damaged table ends the walk instead of looping for ever.
      bool loop = false;
      for (LONGLONG v : visited) loop = loop || v == parent;
      // Parent 0 ends the walk before row 0 is read, so that row's name is not part of a
      // subfolder's path.
      if (parent == 0 || loop) break;
      current = parent;
    }
    if (names.empty()) Raise(ORB_E_NOT_FOUND);
    std::u16string joined;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      // The iterator test puts a separator after an empty topmost name as well: "" and then "A"
      // give "\A".
      if (!joined.empty() || it != names.rbegin()) joined += u'\\';
      joined += *it;
    }
    *path = std::move(joined);
  });
}

// Appends the direct children to `childFolders_`, keeping entries from earlier calls. The size
// taken beforehand tells whether this call added any; if not, the result is ORB_E_NOT_FOUND even
// when older entries are present.
HRESULT CMOSADBHandler::ListChildFolders(LONGLONG parentFolderUid) {
  return Guard([&] {
    RequireOpen();
    std::size_t before = childFolders_.size();
    Run("select * from folder_data where parent_folder_uid=?",
        [&](sqlite3_stmt* s) { BindInt64(s, 1, parentFolderUid); },
        [&](sqlite3_stmt* s) {
          auto record = std::make_unique<FolderRecord>();
          FillFolder(s, record.get());
          childFolders_.push_back(std::move(record));
          return true;
        },
        OnError::kRestartOnce);
    if (childFolders_.size() == before) Raise(ORB_E_NOT_FOUND);
  });
}

// Appends to `uids` without clearing it; an empty table is a success that adds nothing.
HRESULT CMOSADBHandler::GetAllFolderUids(std::vector<LONGLONG>* uids) {
  return Guard([&] {
    CheckPointer(uids);
    RequireOpen();
    Run("select folder_uid from folder_data", [](sqlite3_stmt*) {},
        [&](sqlite3_stmt* s) {
          if (sqlite3_column_type(s, 0) == SQLITE_INTEGER) uids->push_back(sqlite3_column_int64(s, 0));
          return true;
        },
        OnError::kRestartOnce);
  });
}

// Releases the two texts only; the numeric fields keep their values and the record itself stays
// with its owner.
HRESULT CMOSADBHandler::FreeFolderRecord(FolderRecord* record) {
  return Guard([&] {
    CheckPointer(record);
    record->name.reset();
    record->mimeType.reset();
  });
}

}  // namespace orbpim
