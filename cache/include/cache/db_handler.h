// CMOSADBHandler: the base of the content database handlers. One object owns one SQLite
// database file of one content type: its connection, the rule by which every statement is
// stepped, the generic look-ups, the folder table (folder_table.cc), the change log
// (changelog.cc), transactions and compaction. A content handler supplies the operations on
// its own table(s) (the pure virtual slots) and its schema.
//
// Threads: none inside. One thread at a time uses a handler; the data store common layer
// serialises the calls and holds the database mutex around its batches. Other connections
// (other objects, other processes) may use the same file: the busy rule copes with their
// locks.
//
// Results: every operation returns an HRESULT (Guard's rule: a raised code comes back
// unchanged, any other exception as ORB_E_UNEXPECTED) and never throws:
//   S_OK; ORB_E_NOT_READY (0x80100004) without a connection; ORB_E_UNEXPECTED (0x80100010)
//   for a failed statement, also when the database stayed locked for the whole busy rule;
//   ORB_E_POINTER (0x80100012) for a null required pointer; ORB_E_INVALID_ARGUMENT
//   (0x80100013); ORB_E_NOT_FOUND (0x80100025) where a row must exist; ORB_E_SYSTEM_CALL
//   (0x80100026) when Execute, Vacuum or opening fails; ORB_E_DATABASE_OPEN (0x80400005) for
//   a file that cannot be opened.
//   The look-ups RecordExists, CompareFolder, CountRows, CompareItem and CompareTimeStamp
//   report a missing connection as ORB_E_UNEXPECTED, Execute and Vacuum as ORB_E_SYSTEM_CALL.
//
// Transactions: no operation begins, commits or rolls back a transaction of its own except
// Open (schema creation). So every write can run inside a caller's transaction and inside a
// caller's savepoint (Execute "SAVEPOINT ..." / "RELEASE ..." / "ROLLBACK TO ..."), and a
// failing operation may leave its earlier statements in place for the caller to keep or roll
// back.
//
// The busy rule: a statement that finds the database locked (SQLITE_BUSY, also while being
// prepared) sleeps 10 clock ms and tries again, up to 2,000 retries (about 20 s), then fails
// with ORB_E_UNEXPECTED. The look-ups listed in Run's contract restart once from a fresh
// prepare when a step gives SQLITE_ERROR.
//
// Statements: values are always bound. Each connection keeps its statements prepared, keyed
// by their (fixed) text, and resets them after every use, so a batch of thousands of items
// prepares each statement once.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/records.h"
#include "cache/sql_text.h"
#include "platform/types.h"

namespace orbpim {

// A non-owning reference to a callable, for the row and bind callbacks of Run.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// One table a handler needs: its CREATE TABLE text and the CREATE INDEX texts made with it.
// The busy rule (above) as one object: one per statement run, or per commit retried while
// another connection holds the file. Not thread-safe; blocks only in Wait.
class BusyRule {
 public:
  static constexpr int kMaxRetries = 2000;
  static constexpr DWORD kSleepMs = 10;

  // After a SQLITE_BUSY: sleeps kSleepMs clock ms and counts one retry, true (try again).
  // False, without sleeping, once kMaxRetries retries were counted: the caller gives up.
  bool Wait();
  int retries() const { return retries_; }

 private:
  int retries_ = 0;
};

struct TableDefinition {
  SqlName name;
  SqlText create;
  std::span<const SqlText> indexes;
};

class CMOSADBHandler {
 public:
  CMOSADBHandler();
  CMOSADBHandler(const CMOSADBHandler&) = delete;
  CMOSADBHandler& operator=(const CMOSADBHandler&) = delete;
  // Closes the connection if it is still open (a handler should be closed first).
  virtual ~CMOSADBHandler();

  // The slots, in order.

  // 0. `found` (set false first) becomes true when a row of `table` has `column` = value.
  virtual HRESULT RecordExists(SqlName column, SqlName table, LONGLONG value, bool* found);
  // 1. Folder table (folder_table.cc). The outputs are the caller's initial values.
  virtual HRESULT CompareFolder(LONGLONG folderUid, BSTR name, BSTR mimeType, bool* exists,
                                bool* nameSame, bool* mimeSame);
  // 2. Steps a write statement the caller prepared and bound, under the busy rule; SQLITE_ROW
  // and SQLITE_DONE are success. The caller keeps (and finalizes) the statement.
  virtual HRESULT StepStatement(sqlite3_stmt* statement);
  // 3. The number of rows `sql` returns, with `parameter` bound to its one '?'.
  virtual HRESULT CountRows(SqlText sql, LONGLONG parameter, LONG* count);
  // 4. Compares a stored row with the given folder and data (both outputs set false first).
  // For "mms_data" the data counts as the same when the stored length equals `length`; for
  // any other table the stored blob must equal the `length` bytes at `data`. No row: S_OK,
  // both false.
  virtual HRESULT CompareItem(LONGLONG uid, LONGLONG folderUid, SqlName table, const BYTE* data,
                              LONGLONG length, bool* folderSame, bool* dataSame);
  // 5. `same` = (stored modified_time_stamp == stamp); no row leaves `same` as it was.
  virtual HRESULT CompareTimeStamp(LONGLONG uid, LONGLONG stamp, SqlName table, bool* same);
  // 6. Folder table: appends every descendant of the folder, depth first.
  virtual HRESULT CollectSubFolders(LONGLONG folderUid, std::vector<LONGLONG>* out);
  // 7. The item's folder; ORB_E_NOT_FOUND when there is no such row.
  virtual HRESULT GetItemFolder(LONGLONG uid, SqlName table, LONGLONG* folderUid);
  // 8. Now, as a FILETIME value (the platform clock).
  virtual LONGLONG GetCurrentTimeStamp();
  // 9. Change log: the stamp of the log's last row; an empty log leaves *stamp as it was.
  virtual HRESULT GetLastChangeTimeStamp(LONGLONG* stamp);
  // 10. Runs a statement without rows ("BEGIN TRANSACTION", "COMMIT TRANSACTION",
  // "ROLLBACK TRANSACTION", savepoints). Any failure, also a locked database:
  // ORB_E_SYSTEM_CALL (no busy rule: a caller that must wait retries itself).
  virtual HRESULT Execute(SqlText sql);
  // 11. "VACUUM"; ORB_E_SYSTEM_CALL when it fails (for example while another connection
  // reads).
  virtual HRESULT Vacuum();
  // 12. Opens the database file at `path` (UTF-16), repairing or creating it (OpenDatabase).
  virtual HRESULT Open(const char16_t* path) = 0;
  // 13. Closes the connection; closing a closed handler is S_OK.
  virtual HRESULT Close() = 0;
  // 14-20. The handler's own table(s).
  virtual HRESULT GetAllItemUids(std::vector<LONGLONG>* uids) = 0;
  virtual HRESULT GetFolderItemUids(LONGLONG folderUid, std::vector<LONGLONG>* uids) = 0;
  virtual HRESULT DeleteAll() = 0;
  virtual HRESULT DeleteItem(LONGLONG uid, bool logChange) = 0;
  // Copies the item's data into a new heap block owned by *data; *length its byte count.
  virtual HRESULT ReadItemData(LONGLONG uid, DWORD* length, HeapBlock* data, LONG part) = 0;
  virtual HRESULT UpdateItemData(LONGLONG uid, DWORD length, const BYTE* data, LONG part) = 0;
  // Frees a block that ReadItemData handed out and the caller released from its owner; null
  // and foreign pointers are ignored.
  virtual HRESULT FreeItemData(BYTE* data) = 0;
  // 21-27. Folder table (folder_table.cc).
  virtual HRESULT WriteFolder(LONGLONG folderUid, const FolderRecord* record);
  virtual HRESULT ReadFolder(LONGLONG folderUid, FolderRecord* record);
  virtual HRESULT DeleteFolder(LONGLONG folderUid);
  // The names from the top-most folder down to this one, joined with "\".
  virtual HRESULT GetFolderPath(LONGLONG folderUid, std::u16string* path);
  // Appends the children's records to ChildFolders(); ORB_E_NOT_FOUND for none.
  virtual HRESULT ListChildFolders(LONGLONG parentFolderUid);
  virtual HRESULT GetAllFolderUids(std::vector<LONGLONG>* uids);
  virtual HRESULT FreeFolderRecord(FolderRecord* record);
  // 28-30. Change log (changelog.cc).
  // Appends a row. The stored stamp is the record's (0: now; the record gets that value), or
  // one more than the last stamp this object wrote when that is not earlier, so the stamps
  // one object writes strictly increase.
  virtual HRESULT AddChange(ChangeRecord* record);
  // Deletes the rows older than `before` (of `uid` only, unless it is 0).
  virtual HRESULT PruneChanges(LONGLONG uid, LONGLONG before);
  // Appends the rows newer than `since` (of `uid` only, unless it is 0) to Changes();
  // ORB_E_NOT_FOUND for none. On failure Changes() is emptied.
  virtual HRESULT GetChanges(LONGLONG uid, LONGLONG since);

  // The results of ListChildFolders and GetChanges, kept until the caller empties them.
  std::vector<std::unique_ptr<FolderRecord>>& ChildFolders() { return childFolders_; }
  std::vector<std::unique_ptr<ChangeRecord>>& Changes() { return changes_; }
  bool IsOpen() const { return db_ != nullptr; }
  // True while a transaction is open on the connection (begun and neither committed nor
  // rolled back, also not by SQLite itself after an error).
  bool InTransaction() const { return db_ && sqlite3_get_autocommit(db_.get()) == 0; }

 protected:
  using Binder = FunctionRef<void(sqlite3_stmt*)>;
  using RowReader = FunctionRef<bool(sqlite3_stmt*)>;  // false: stop after this row
  enum class OnError { kFail, kRestartOnce };

  // Opens `path` and makes sure that every table of `tables` exists, in this order:
  //   1. sqlite3_open16; a file we may not write (no owner write permission) gets it and is
  //      opened again. A file that still cannot be opened: SQLITE_CANTOPEN or SQLITE_AUTH
  //      give ORB_E_DATABASE_OPEN, other failures ORB_E_SYSTEM_CALL.
  //   2. The table list is read; a file that is not a database or is corrupt is deleted
  //      (with its journal) and made anew; a failure here is ORB_E_SYSTEM_CALL (opening
  //      again) or ORB_E_UNEXPECTED.
  //   3. Missing tables are created, each with its indexes, in one transaction; a failure is
  //      rolled back and gives ORB_E_SYSTEM_CALL. An existing table is left as it is.
  // On failure the handler stays closed. Requires a closed handler.
  HRESULT OpenDatabase(const char16_t* path, std::span<const TableDefinition> tables);
  // Finalizes the kept statements and closes the connection.
  void CloseDatabase();

  // Inside an operation (these raise their failure codes):
  void RequireOpen() const;  // ORB_E_NOT_READY
  // Runs `sql` under the busy rule: prepares it (or takes it from the kept statements),
  // calls `bind`, steps it and hands every row to `row` until that returns false or the rows
  // end. With kRestartOnce, the first SQLITE_ERROR starts over from a fresh prepare with the
  // busy count at 0 (a schema changed by another connection); any other failure is
  // ORB_E_UNEXPECTED.
  void Run(std::string_view sql, Binder bind, RowReader row, OnError onError = OnError::kFail);
  // A write: Run without rows.
  void Write(std::string_view sql, Binder bind);

  // Binding (ORB_E_UNEXPECTED when a bind fails). A null text or blob leaves the parameter
  // NULL. Texts and blobs are bound without a copy: they must outlive the statement's use.
  static void BindInt64(sqlite3_stmt* s, int index, LONGLONG value);
  static void BindText(sqlite3_stmt* s, int index, BSTR text);
  static void BindText(sqlite3_stmt* s, int index, std::u16string_view text);
  static void BindBlob(sqlite3_stmt* s, int index, const void* data, LONGLONG length);
  // Reading by position; a column of another type leaves the output as it was.
  static void ReadInt64(sqlite3_stmt* s, int column, LONGLONG* out);
  // Non-empty text into a new BSTR; an empty text leaves *out null.
  static void ReadText(sqlite3_stmt* s, int column, platform::Bstr* out);
  // The blob copied into a new heap block; *length its size. NULL or empty leaves both.
  static void ReadBlob(sqlite3_stmt* s, int column, HeapBlock* out, LONGLONG* length);

  // GetItemFolder with ORB_E_NOT_FOUND raised.
  LONGLONG ItemFolder(LONGLONG uid, SqlName table);

  sqlite3* db() const { return db_.get(); }

 private:
  class StatementUse;
  sqlite3_stmt* Prepare(std::string_view sql, BusyRule* busy);
  void Forget(std::string_view sql);
  // Those of `tables` the database does not have yet (raises on failure).
  std::vector<TableDefinition> MissingTables(std::span<const TableDefinition> tables);
  // Creates those of `tables` still missing once the write lock is held, in one transaction.
  HRESULT CreateMissingTables(std::span<const TableDefinition> tables);
  // Appends the descendants depth first; uids already in out[from..] are not visited again.
  void AppendSubFolders(LONGLONG folderUid, std::vector<LONGLONG>* out, std::size_t from);
  void FillFolder(sqlite3_stmt* s, FolderRecord* record);
  void DeleteFolderOnce(LONGLONG folderUid);

  std::vector<std::unique_ptr<FolderRecord>> childFolders_;
  std::vector<std::unique_ptr<ChangeRecord>> changes_;
  // Declared before the statements: they are finalized before the connection closes.
  SqliteDb db_;
  std::vector<LONGLONG> folderWork_;  // only while DeleteFolder runs
  LONGLONG lastChangeStamp_ = 0;
  // Looked up by the statement's text as the callers hold it, without making a key string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, SqliteStatement, TextHash, std::equal_to<>> statements_;
};

}  // namespace orbpim
