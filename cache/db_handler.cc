/*
 * Gives derived cache classes one SQLite connection and the means to run statements on it.
 * OpenDatabase opens or remakes the file and adds missing tables. A query then goes through Run,
 * which takes a kept statement from Prepare, binds its parameters, hands rows to a callback and
 * resets the statement at the end. BusyRule bounds the waiting for another connection's lock.
 * Internal methods raise errors, and Guard turns them into an HRESULT for callers. Kept statements
 * belong to the connection, so CloseDatabase drops them first.
 */
#include "cache/db_handler.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "orbpim/raise.h"
#include "platform/clock.h"
#include "platform/session.h"
#include "platform/text.h"

namespace orbpim {
namespace {

namespace fs = std::filesystem;

// Gives the owner write permission to a file that lacks it (the read-only attribute). True
// when the file now has it.
bool MakeWritable(const std::string& path) {
  // The error_code overloads report failures without throwing. A missing file gives false, and so
  // does one that is already writable, so the caller reopens only after a permission really
  // changed.
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  if ((st.permissions() & fs::perms::owner_write) != fs::perms::none) return false;
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
  return !ec;
}

// Deletes a damaged database and whatever SQLite keeps beside it, so that nothing of the old
// file is played back into the new one.
void DeleteDatabaseFiles(std::u16string_view path) {
  platform::ISessionPlatform& system = platform::SystemSessionPlatform();
  system.DeleteFile(path);
  for (std::u16string_view suffix : {u"-journal", u"-wal", u"-shm"})
    system.DeleteFile(std::u16string(path) + std::u16string(suffix));
}

constexpr SqlText kListTables = "select name from sqlite_master where type='table' or type='view'";

}  // namespace

// A statement taken from the kept ones for one run; reset and cleared when the run ends, so
// it holds no lock and no bound pointer afterwards.
class CMOSADBHandler::StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* s) : s_(s) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() { Done(); }
  // Clearing s_ makes a second call do nothing. Run relies on that: it calls Done before
  // destroying the statement, and the destructor must not touch it again.
  void Done() {
    if (s_ == nullptr) return;
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    s_ = nullptr;
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

CMOSADBHandler::CMOSADBHandler() = default;

CMOSADBHandler::~CMOSADBHandler() { CloseDatabase(); }

void CMOSADBHandler::RequireOpen() const {
  if (!db_) Raise(ORB_E_NOT_READY);
}

// Sleeps once and counts it, or returns false without sleeping when the retries are used up. A
// caller that tries first and then waits makes at most kMaxRetries + 1 attempts: a limit of 3
// would mean four attempts and three sleeps.
bool BusyRule::Wait() {
  if (retries_ >= kMaxRetries) return false;
  Sleep(kSleepMs);
  ++retries_;
  return true;
}

// Looks the statement up by its exact text and compiles it only when it is not kept yet. The map
// owns it, so the returned pointer is valid until Forget or CloseDatabase and must not be
// finalized by the caller.
sqlite3_stmt* CMOSADBHandler::Prepare(std::string_view sql, BusyRule* busy) {
  if (!db_) Raise(ORB_E_UNEXPECTED);  // a prepare without a connection fails
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second.get();
  for (;;) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    SqliteStatement owned(raw);
    if (rc == SQLITE_OK && owned) {
      return statements_.emplace(std::string(sql), std::move(owned)).first->second.get();
    }
    // Reading the schema may meet another connection's lock too.
    if (rc == SQLITE_BUSY && busy->Wait()) continue;
    Raise(ORB_E_UNEXPECTED);
  }
}

void CMOSADBHandler::Forget(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) statements_.erase(it);
}

// Steps one statement to its end or until row returns false. With kRestartOnce, the first
// SQLITE_ERROR discards the kept statement, and the text is prepared, bound and stepped afresh; a
// second one is raised. The binder must therefore be repeatable.
void CMOSADBHandler::Run(std::string_view sql, Binder bind, RowReader row, OnError onError) {
  BusyRule busy;
  bool restarted = false;
  for (;;) {
    StatementUse use(Prepare(sql, &busy));
    bind(use.get());
    bool again = false;
    for (;;) {
      int rc = sqlite3_step(use.get());
      if (rc == SQLITE_ROW) {
        if (!row(use.get())) return;
        continue;
      }
      if (rc == SQLITE_DONE) return;
      if (rc == SQLITE_BUSY) {
        if (busy.Wait()) continue;
        Raise(ORB_E_UNEXPECTED);
      }
      if (rc == SQLITE_ERROR && onError == OnError::kRestartOnce && !restarted) {
        restarted = true;
        again = true;
        break;
      }
      Raise(ORB_E_UNEXPECTED);
    }
    if (!again) return;
    // The statement must be released before Forget destroys it; otherwise the destructor of use
    // would reset a finalized pointer. The restart then begins with a full set of waits.
    use.Done();
    Forget(sql);
    busy = BusyRule();
  }
}

void CMOSADBHandler::Write(std::string_view sql, Binder bind) {
  Run(sql, bind, [](sqlite3_stmt*) { return false; });
}

void CMOSADBHandler::BindInt64(sqlite3_stmt* s, int index, LONGLONG value) {
  if (sqlite3_bind_int64(s, index, value) != SQLITE_OK) Raise(ORB_E_UNEXPECTED);
}

// A null BSTR leaves the parameter NULL, because earlier bindings were cleared. SQLITE_STATIC
// makes SQLite keep the pointer instead of copying, so the text must outlive the run. The length
// is in bytes: 5 characters give 10.
void CMOSADBHandler::BindText(sqlite3_stmt* s, int index, BSTR text) {
  if (text == nullptr) return;
  int bytes = static_cast<int>(SysStringLen(text) * 2);
  if (sqlite3_bind_text16(s, index, text, bytes, SQLITE_STATIC) != SQLITE_OK)
    Raise(ORB_E_UNEXPECTED);
}

void CMOSADBHandler::BindText(sqlite3_stmt* s, int index, std::u16string_view text) {
  // An empty view may hold a null pointer, which SQLite would bind as NULL rather than as an empty
  // string.
  if (sqlite3_bind_text16(s, index, text.empty() ? u"" : text.data(),
                          static_cast<int>(text.size() * 2), SQLITE_STATIC) != SQLITE_OK)
    Raise(ORB_E_UNEXPECTED);
}

void CMOSADBHandler::BindBlob(sqlite3_stmt* s, int index, const void* data, LONGLONG length) {
  if (data == nullptr) return;
  if (length < 0 || length > 0x7FFFFFFF) Raise(ORB_E_UNEXPECTED);
  if (sqlite3_bind_blob(s, index, data, static_cast<int>(length), SQLITE_STATIC) != SQLITE_OK)
    Raise(ORB_E_UNEXPECTED);
}

void CMOSADBHandler::ReadInt64(sqlite3_stmt* s, int column, LONGLONG* out) {
  // A NULL or a value of another type leaves *out as it was, so the caller sets the default
  // beforehand.
  if (sqlite3_column_type(s, column) == SQLITE_INTEGER) *out = sqlite3_column_int64(s, column);
}

void CMOSADBHandler::ReadText(sqlite3_stmt* s, int column, platform::Bstr* out) {
  if (sqlite3_column_type(s, column) != SQLITE_TEXT) return;
  // The text is fetched before its size, so that the size is that of the UTF-16 form. Empty text
  // leaves *out unchanged, like NULL.
  const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(s, column));
  int bytes = sqlite3_column_bytes16(s, column);
  if (text == nullptr || bytes <= 0) return;
  *out = platform::Bstr(std::u16string_view(text, static_cast<std::size_t>(bytes) / 2));
}

void CMOSADBHandler::ReadBlob(sqlite3_stmt* s, int column, HeapBlock* out, LONGLONG* length) {
  if (sqlite3_column_type(s, column) != SQLITE_BLOB) return;
  const void* blob = sqlite3_column_blob(s, column);
  int bytes = sqlite3_column_bytes(s, column);
  if (blob == nullptr || bytes <= 0) return;
  // SQLite's pointer is good only until the next step or reset, so the bytes are copied into a
  // block the caller owns.
  HeapBlock copy = platform::HeapBlockCopy(static_cast<std::size_t>(bytes), blob);
  if (!copy) Raise(ORB_E_UNEXPECTED);
  *out = std::move(copy);
  *length = bytes;
}

HRESULT CMOSADBHandler::RecordExists(SqlName column, SqlName table, LONGLONG value, bool* found) {
  return Guard([&] {
    CheckPointer(found);
    *found = false;
    Run(Sql(SqlText("select "), column, SqlText(" from "), table, SqlText(" where "), column,
            SqlText("=?")),
        [&](sqlite3_stmt* s) { BindInt64(s, 1, value); },
        [&](sqlite3_stmt*) {
          *found = true;
          return false;
        },
        OnError::kRestartOnce);
  });
}

HRESULT CMOSADBHandler::StepStatement(sqlite3_stmt* statement) {
  return Guard([&] {
    CheckPointer(statement);
    BusyRule busy;
    for (;;) {
      int rc = sqlite3_step(statement);
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) return;
      if (rc == SQLITE_BUSY && busy.Wait()) continue;
      Raise(ORB_E_UNEXPECTED);
    }
  });
}

HRESULT CMOSADBHandler::CountRows(SqlText sql, LONGLONG parameter, LONG* count) {
  return Guard([&] {
    CheckPointer(count);
    *count = 0;
    Run(sql.view(), [&](sqlite3_stmt* s) { BindInt64(s, 1, parameter); },
        [&](sqlite3_stmt*) {
          // Rows are counted by stepping through them, so sql has to select the rows themselves: a
          // count(*) query would give 1.
          ++*count;
          return true;
        },
        OnError::kRestartOnce);
  });
}

HRESULT CMOSADBHandler::CompareItem(LONGLONG uid, LONGLONG folderUid, SqlName table,
                                    const BYTE* data, LONGLONG length, bool* folderSame,
                                    bool* dataSame) {
  return Guard([&] {
    CheckPointer(folderSame);
    CheckPointer(dataSame);
    *folderSame = false;
    *dataSame = false;
    CheckPointer(data);
    // For mms_data only the stored length is compared. Other tables have the blob itself compared,
    // and their length column is not consulted.
    const bool lengthOnly = table.view() == "mms_data";
    Run(Sql(SqlText("select folder_uid, binary_data_length, binary_data from "), table,
            SqlText(" where uid=?")),
        [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); },
        [&](sqlite3_stmt* s) {
          LONGLONG storedFolder = 0, storedLength = 0;
          // A NULL folder must not match a folderUid of 0, which the preset storedFolder would
          // otherwise allow.
          bool hasFolder = sqlite3_column_type(s, 0) == SQLITE_INTEGER;
          ReadInt64(s, 0, &storedFolder);
          *folderSame = hasFolder && storedFolder == folderUid;
          if (lengthOnly) {
            bool hasLength = sqlite3_column_type(s, 1) == SQLITE_INTEGER;
            ReadInt64(s, 1, &storedLength);
            *dataSame = hasLength && storedLength == length;
          } else {
            // SQLite returns a null pointer for a NULL or empty blob, so memcmp is skipped at 0
            // bytes. Sizes come first: 4 stored bytes against a length of 5 differ without a look
            // at data.
            const void* blob = sqlite3_column_blob(s, 2);
            LONGLONG bytes = sqlite3_column_bytes(s, 2);
            *dataSame = bytes == length && (bytes == 0 || std::memcmp(blob, data, bytes) == 0);
          }
          return false;
        },
        OnError::kRestartOnce);
  });
}

HRESULT CMOSADBHandler::CompareTimeStamp(LONGLONG uid, LONGLONG stamp, SqlName table, bool* same) {
  return Guard([&] {
    CheckPointer(same);
    Run(Sql(SqlText("select modified_time_stamp from "), table, SqlText(" where uid=?")),
        [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); },
        [&](sqlite3_stmt* s) {
          *same = sqlite3_column_type(s, 0) == SQLITE_INTEGER && sqlite3_column_int64(s, 0) == stamp;
          return false;
        },
        OnError::kRestartOnce);
  });
}

// Raises instead of returning an HRESULT, so GetItemFolder wraps it in Guard. A row whose folder
// is NULL counts as found and gives 0; only a missing row is ORB_E_NOT_FOUND.
LONGLONG CMOSADBHandler::ItemFolder(LONGLONG uid, SqlName table) {
  RequireOpen();
  bool found = false;
  LONGLONG folder = 0;
  Run(Sql(SqlText("select folder_uid from "), table, SqlText(" where uid=?")),
      [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); },
      [&](sqlite3_stmt* s) {
        found = true;
        ReadInt64(s, 0, &folder);
        return false;
      },
      OnError::kRestartOnce);
  if (!found) Raise(ORB_E_NOT_FOUND);
  return folder;
}

HRESULT CMOSADBHandler::GetItemFolder(LONGLONG uid, SqlName table, LONGLONG* folderUid) {
  return Guard([&] {
    CheckPointer(folderUid);
    *folderUid = ItemFolder(uid, table);
  });
}

LONGLONG CMOSADBHandler::GetCurrentTimeStamp() { return platform::NowFileTime(); }

HRESULT CMOSADBHandler::Execute(SqlText sql) {
  return Guard([&] {
    // BusyRule is not used here, so a lock held by another connection fails the call on the first
    // try.
    if (!db_ || sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      Raise(ORB_E_SYSTEM_CALL);
  });
}

HRESULT CMOSADBHandler::Vacuum() { return Execute("VACUUM"); }

HRESULT CMOSADBHandler::OpenDatabase(const char16_t* path,
                                     std::span<const TableDefinition> tables) {
  HRESULT hr = Guard([&]() -> HRESULT {
    CheckPointer(path);
    // A path that is not well-formed would name some other file once converted.
    const std::optional<std::string> file = platform::FileSystemPath(platform::ViewOf(path));
    if (!file) return ORB_E_DATABASE_OPEN;
    auto open = [&]() {
      // A connection is used by one thread at a time (its owner's lock): SQLite's own
      // serialising of every call would only cost. A new file is UTF-16, as the component's
      // files have always been.
      sqlite3* raw = nullptr;
      // SQLite may hand back a connection even when opening fails, so raw goes to db_ in either
      // case and is closed from there. The encoding takes effect only in a database that has no
      // content yet.
      int rc = sqlite3_open_v2(file->c_str(), &raw,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                               nullptr);
      if (rc == SQLITE_OK)
        rc = sqlite3_exec(raw, "PRAGMA encoding = 'UTF-16le'", nullptr, nullptr, nullptr);
      db_.reset(raw);
      if (rc != SQLITE_OK) db_.reset();
      return rc;
    };
    int rc = open();
    // A file we may not write opens read-only (or not at all): give it the permission and
    // open it again.
    if ((rc != SQLITE_OK || sqlite3_db_readonly(db_.get(), "main") == 1) && MakeWritable(*file)) {
      db_.reset();
      rc = open();
    }
    if (rc != SQLITE_OK) {
      return (rc == SQLITE_CANTOPEN || rc == SQLITE_AUTH) ? ORB_E_DATABASE_OPEN
                                                          : ORB_E_SYSTEM_CALL;
    }
    // SQLite reads the file lazily, so opening can succeed on a damaged one. Preparing a query on
    // sqlite_master makes it read the schema and brings the damage out.
    BusyRule busy;
    sqlite3_stmt* probe = nullptr;
    HRESULT prepared = Guard([&] { probe = Prepare(kListTables.view(), &busy); });
    if (FAILED(prepared)) {
      // The inner Guard caught the error while the connection is still there to be asked for its
      // code. Other failures, such as a lasting lock, must not lead to deletion, so they leave the
      // file alone.
      int code = sqlite3_errcode(db_.get());
      if (code != SQLITE_NOTADB && code != SQLITE_CORRUPT) return ORB_E_UNEXPECTED;
      // Damaged: its cached contents are lost, the file is made anew.
      CloseDatabase();
      DeleteDatabaseFiles(platform::ViewOf(path));
      if (open() != SQLITE_OK) return ORB_E_SYSTEM_CALL;
    }
    (void)probe;
    if (MissingTables(tables).empty()) return S_OK;
    return CreateMissingTables(tables);
  });
  // A failure at any of the steps above leaves the handler closed, not half set up.
  if (FAILED(hr)) CloseDatabase();
  return hr;
}

std::vector<TableDefinition> CMOSADBHandler::MissingTables(
    std::span<const TableDefinition> tables) {
  // The listing stops once every definition has been met. For A, B and C with only A and C in the
  // file, seen ends at 2 and B alone is returned.
  std::vector<bool> present(tables.size(), false);
  std::size_t seen = 0;
  Run(kListTables.view(), [](sqlite3_stmt*) {},
      [&](sqlite3_stmt* s) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        if (name == nullptr) return true;
        for (std::size_t i = 0; i < tables.size(); ++i) {
          if (!present[i] && tables[i].name.view() == name) {
            present[i] = true;
            ++seen;
          }
        }
        return seen < tables.size();
      });
  std::vector<TableDefinition> missing;
  for (std::size_t i = 0; i < tables.size(); ++i)
    if (!present[i]) missing.push_back(tables[i]);
  return missing;
}

HRESULT CMOSADBHandler::CreateMissingTables(std::span<const TableDefinition> tables) {
  // Another process may be making the same fresh file at this moment: take the write lock
  // first, then see again what is missing, so that of two creators the second finds the
  // tables made and creates nothing. Taking the lock and committing wait by the busy rule
  // (a commit meets the other process's readers).
  auto underBusyRule = [&](const char* sql) {
    BusyRule busy;
    for (;;) {
      const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return true;
      if (rc != SQLITE_BUSY || !busy.Wait()) return false;
    }
  };
  if (!underBusyRule("BEGIN IMMEDIATE TRANSACTION")) return ORB_E_SYSTEM_CALL;
  auto exec = [&](SqlText sql) {
    return sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  std::vector<TableDefinition> missing;
  // Guard turns a raise into false here; an exception leaving this function would skip the
  // rollback.
  bool ok = SUCCEEDED(Guard([&] { missing = MissingTables(tables); }));
  for (std::size_t t = 0; ok && t < missing.size(); ++t) {
    // The first failure clears ok and ends both loops. Everything is in one transaction, so if the
    // second of two tables fails, neither remains.
    ok = exec(missing[t].create);
    for (std::size_t i = 0; ok && i < missing[t].indexes.size(); ++i)
      ok = exec(missing[t].indexes[i]);
  }
  // Nothing made: nothing to commit, and no exclusive lock to wait for.
  if (ok && missing.empty()) return Execute("ROLLBACK TRANSACTION");
  if (ok && underBusyRule("COMMIT TRANSACTION")) return S_OK;
  Execute("ROLLBACK TRANSACTION");
  return ORB_E_SYSTEM_CALL;
}

void CMOSADBHandler::CloseDatabase() {
  // Statements are finalized before their connection, because SQLite does not fully close one that
  // still has statements. On a closed handler this does nothing, so repeated calls are allowed.
  statements_.clear();
  db_.reset();
}

}  // namespace orbpim
