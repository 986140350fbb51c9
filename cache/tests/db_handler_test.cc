// The handler base: opening, repairing and creating files, the busy rule, the look-ups and
// the codes of a closed handler.
#include "cache/db_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "blob_handlers.h"
#include "contact_groups_handler.h"
#include "contacts_handler.h"
#include "files_handler.h"
#include "notes_handler.h"
#include "cache_test_support.h"
#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

using test::Bytes;
using test::CacheTest;
using test::Peer;

// SQLite stores a definition's whitespace as it was given, so these runs of tabs and blanks are
// part of the text compared below. One tab more or less fails the schema test.
#define T9 "\t\t\t\t\t\t\t\t\t"
#define T8B2 "\t\t\t\t\t\t\t\t  "

// folder_uid has no INTEGER type, so SQLite backs its key with an automatic index instead of using
// the rowid. That index has a null sql column in sqlite_master, and Schema filters it out.
const std::string kFolderSql =
    "CREATE TABLE folder_data (" T8B2 "folder_uid PRIMARY KEY UNIQUE," T8B2 "name TEXT," T8B2
    "parent_folder_uid INTEGER," T8B2 "attributes INTEGER," T8B2 "mime_type TEXT," T8B2
    "modified_time_stamp INTEGER)";
const std::string kChangelogSql =
    "CREATE TABLE changelog_data_ex (" T8B2 "uid INTEGER," T8B2 "folder_uid INTEGER," T8B2
    "operation INTEGER," T8B2 "item INTEGER," T8B2 "modified_time_stamp INTEGER)";
const std::string kFolderIndexSql = "CREATE INDEX folder_index on folder_data (parent_folder_uid)";
const std::string kChangelogIndexSql =
    "CREATE INDEX changelog_index_ex on changelog_data_ex (modified_time_stamp)";

// Reads the definitions through a connection of its own. On a newly created file the rowid order
// is the order of creation, so comparing the whole vector checks the sequence as well as the text.
std::vector<std::string> Schema(const std::filesystem::path& file) {
  return Peer(file).Rows("select sql from sqlite_master where sql is not null order by rowid");
}

// Each handler writes exactly these definitions, in this order (as SQLite keeps them: the
// leading keywords in capitals).
TEST_F(CacheTest, EveryHandlerCreatesItsExactSchema) {
  // `make` is a factory because the handlers are of different classes. The loop builds each one
  // only when its turn comes and drives it through the base class.
  struct Case {
    const char* file;
    std::function<std::unique_ptr<CMOSADBHandler>()> make;
    std::vector<std::string> sql;
  };
  const std::vector<std::string> common{kFolderSql, kFolderIndexSql, kChangelogSql,
                                        kChangelogIndexSql};
  // Puts a handler's own statements before the four shared ones. For mms.db, two of its own and
  // four shared make six expected rows. `first` is taken by value, so `common` stays unchanged for
  // the next case.
  auto with = [&](std::vector<std::string> first) {
    first.insert(first.end(), common.begin(), common.end());
    return first;
  };
  // The closing parenthesis is left off on purpose: each case adds it, after any further columns.
  // The bookmark case appends generic_text_field first, the calendar case nothing.
  const std::string blob = "(" T9 "uid INTEGER PRIMARY KEY," T9 "folder_uid INTEGER," T9
                           "binary_data_length INTEGER," T9 "binary_data BLOB," T9
                           "modified_time_stamp INTEGER";
  // The contacts case lists all its statements without `with`. Its folder and changelog tables are
  // spelled without the tabs, and its number and string tables come between the two.
  const Case cases[] = {
      {"cal.db", [] { return std::make_unique<MOSACalendarDBHandler>(); },
       with({"CREATE TABLE calendar_data" + blob + ")"})},
      {"sms.db", [] { return std::make_unique<MOSASMSDBHandler>(); },
       with({"CREATE TABLE sms_data" + blob + ")"})},
      {"groups.db", [] { return std::make_unique<MOSAContactGroupsDBHandler>(); },
       with({"CREATE TABLE contact_group_data" + blob + ")"})},
      {"bookmarks.db", [] { return std::make_unique<MOSABookmarkDBHandler>(); },
       with({"CREATE TABLE bookmark_data" + blob + "," T9 "generic_text_field TEXT)"})},
      {"landmarks.db", [] { return std::make_unique<MOSAGenericFileDBHandler>(); },
       with({"CREATE TABLE GENERIC_FILE_DATA" + blob + "," T9 "generic_text_field TEXT," T9
             "mime_type TEXT)"})},
      {"mms.db", [] { return std::make_unique<MOSAMMSDBHandler>(); },
       with({"CREATE TABLE mms_data(" T9 "uid INTEGER PRIMARY KEY," T9 "folder_uid INTEGER," T9
             "status INTEGER," T9 "binary_data_length INTEGER," T9 "binary_data BLOB," T9
             "modified_time_stamp INTEGER)",
             "CREATE INDEX mms_index on mms_data (status)"})},
      {"notes.db", [] { return std::make_unique<MOSANotesDBHandler>(); },
       with({"CREATE TABLE note_data(" T9 "uid INTEGER PRIMARY KEY," T9 "folder_uid INTEGER," T9
             "note TEXT," T9 "modified_time_stamp INTEGER)",
             "CREATE INDEX note_index on note_data (note)"})},
      {"files.db", [] { return std::make_unique<MOSAFilesDBHandler>(true); },
       with({"CREATE TABLE files_data (\t\t\t\t\t\t\t\t uid INTEGER PRIMARY KEY UNIQUE,"
             "\t\t\t\t\t\t\t\t folder_uid INTEGER,\t\t\t\t\t\t\t\t version INTEGER,"
             "\t\t\t\t\t\t\t\t file_name TEXT,\t\t\t\t\t\t\t\t file_type TEXT,"
             "\t\t\t\t\t\t\t\t file_path_device TEXT,\t\t\t\t\t\t\t\t file_path_pc TEXT,"
             "\t\t\t\t\t\t\t\t file_size INTEGER,\t\t\t\t\t\t\t\t file_created_time INTEGER,"
             "\t\t\t\t\t\t\t\t file_modified_time INTEGER,"
             "\t\t\t\t\t\t\t\t file_accessed_time INTEGER,\t\t\t\t\t\t\t\t file_attributes INTEGER,"
             "\t\t\t\t\t\t\t\t meta_data_len INTEGER,\t\t\t\t\t\t\t\t meta_data BLOB,"
             "\t\t\t\t\t\t\t\t file_data_len INTEGER,\t\t\t\t\t\t\t\t file_data BLOB,"
             "\t\t\t\t\t\t\t\t modified_time_stamp INTEGER)"})},
      {"contacts.db", [] { return std::make_unique<MOSAContactsDBHandler>(); },
       {"CREATE TABLE contacts_data (uid INTEGER PRIMARY KEY,folder_uid INTEGER,"
        "binary_data_length INTEGER,binary_data BLOB,modified_time_stamp INTEGER)",
        "CREATE TABLE folder_data (folder_uid PRIMARY KEY, name TEXT, parent_folder_uid INTEGER, "
        "attributes INTEGER, mime_type TEXT, modified_time_stamp INTEGER)",
        kFolderIndexSql,
        "CREATE TABLE number_data (uid INTEGER, number_type INTEGER, number_full TEXT, "
        "number_modified INTEGER )",
        "CREATE INDEX number_index on number_data (number_full, number_modified)",
        "CREATE TABLE string_data (uid INTEGER, field_type INTEGER, field_subtype INTEGER, "
        "text_data TEXT)",
        "CREATE INDEX string_index on string_data (text_data)",
        "CREATE TABLE changelog_data_ex (uid INTEGER, folder_uid INTEGER, operation INTEGER, "
        "item INTEGER, modified_time_stamp INTEGER)",
        kChangelogIndexSql}},
  };
  for (const Case& c : cases) {
    auto handler = c.make();
    ASSERT_EQ(handler->Open(Path(c.file).c_str()), S_OK) << c.file;
    EXPECT_EQ(Schema(File(c.file)), c.sql) << c.file;
    handler->Close();
    // Opening an existing database changes nothing.
    ASSERT_EQ(handler->Open(Path(c.file).c_str()), S_OK) << c.file;
    EXPECT_EQ(Schema(File(c.file)), c.sql) << c.file;
    handler->Close();
  }
}

// Open must replace a file that is no database with a new one that works. The sizes go from less
// than SQLite's 100-byte file header, through exactly that length, to many kilobytes.
TEST_F(CacheTest, FileOfRandomBytesIsMadeAnew) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated. The generator
  // runs on from one size to the next.
  std::mt19937 random(7);
  for (std::size_t size : {1u, 100u, 4096u, 70000u}) {
    const auto file = File("damaged.db");
    {
      std::ofstream out(file, std::ios::binary);
      for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(random()));
      // SQLite looks for a rollback journal under this name beside the database. One left from the
      // damaged file must not be applied to the new one, so the test expects Open to have removed
      // it. The block closes both streams, and so flushes them, before the handler opens the file.
      std::ofstream journal(file.string() + "-journal", std::ios::binary);
      journal << "left over";
    }
    MOSACalendarDBHandler h;
    ASSERT_EQ(h.Open(Path("damaged.db").c_str()), S_OK) << size;
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-journal"));
    // Five rows: calendar_data and the four shared definitions of folders and changes.
    EXPECT_EQ(Schema(file).size(), 5u) << size;
    std::vector<BYTE> data = Bytes("BEGIN:VCALENDAR");
    ItemRecord r = test::Item(1, 0, data);
    EXPECT_EQ(h.InsertItem(1, &r), S_OK);
    h.Close();
    std::filesystem::remove(file);
  }
}

TEST_F(CacheTest, ReadOnlyFileIsMadeWritable) {
  {
    MOSASMSDBHandler h;
    ASSERT_EQ(h.Open(Path("ro.db").c_str()), S_OK);
    h.Close();
  }
  // The mode is changed only after the first handler has closed the file, since a descriptor that
  // is already open keeps its write access. The second handler therefore meets a file it has to
  // make writable before the insert can succeed.
  ASSERT_EQ(::chmod(File("ro.db").c_str(), 0444), 0);
  MOSASMSDBHandler h;
  ASSERT_EQ(h.Open(Path("ro.db").c_str()), S_OK);
  std::vector<BYTE> data = Bytes("BEGIN:VMSG");
  ItemRecord r = test::Item(1, 0, data);
  EXPECT_EQ(h.InsertItem(1, &r), S_OK);
  struct stat st {};
  ASSERT_EQ(::stat(File("ro.db").c_str(), &st), 0);
  if (::geteuid() != 0) {
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);  // root writes regardless
  }
  h.Close();
}

TEST_F(CacheTest, OnlyTheMissingTablesAreCreated) {
  {
    // Prepares a file with two of the three tables and one row. The block ends this connection
    // before the handler opens the file.
    Peer peer(File("partial.db"));
    ASSERT_EQ(peer.Exec("create table calendar_data (uid INTEGER PRIMARY KEY, folder_uid INTEGER, "
                        "binary_data_length INTEGER, binary_data BLOB, modified_time_stamp INTEGER);"
                        "create table folder_data (folder_uid PRIMARY KEY, name TEXT, "
                        "parent_folder_uid INTEGER, attributes INTEGER, mime_type TEXT, "
                        "modified_time_stamp INTEGER);"
                        "insert into calendar_data (uid) values (5);"),
              SQLITE_OK);
  }
  MOSACalendarDBHandler h;
  ASSERT_EQ(h.Open(Path("partial.db").c_str()), S_OK);
  h.Close();
  Peer peer(File("partial.db"));
  // folder_index is absent from the expected names: the folder table was there already, and its
  // index is expected only where the handler creates the table too. The changelog table was
  // missing, so it arrives together with its index.
  EXPECT_EQ(peer.Rows("select name from sqlite_master where sql is not null order by rowid"),
            (std::vector<std::string>{"calendar_data", "folder_data", "changelog_data_ex",
                                      "changelog_index_ex"}));
  EXPECT_EQ(peer.Count("select uid from calendar_data"), 1);  // an existing table keeps its rows
}

TEST_F(CacheTest, FileThatCannotBeOpened) {
  MOSACalendarDBHandler h;
  // SQLite creates a missing file but not a missing folder, so this path cannot be opened. The
  // handler must then still count as closed.
  EXPECT_EQ(h.Open(Path("no-such-folder/cal.db").c_str()), ORB_E_DATABASE_OPEN);
  EXPECT_FALSE(h.IsOpen());
  EXPECT_EQ(h.Open(nullptr), ORB_E_POINTER);
}

// Holds an exclusive lock on `file` on its own thread from Start until Release.
class Locker {
 public:
  explicit Locker(const std::filesystem::path& file) : file_(file) {}
  // Destroying a std::thread that is still joinable ends the program. Releasing here also covers a
  // test that an ASSERT leaves early.
  ~Locker() { Release(); }
  // Returns only once the lock attempt is over, so the caller's next statement meets the lock.
  // With a finite `holdMs` the thread commits by itself after that time; with INFINITE it waits
  // for Release. Call it once per object: assigning to a thread that is still joinable ends the
  // program.
  void Start(DWORD holdMs = INFINITE) {
    std::promise<void> locked;
    auto ready = locked.get_future();
    thread_ = std::thread([this, holdMs, &locked] {
      Peer peer(file_);
      // EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first access. The
      // check is an EXPECT because an ASSERT would leave the lambda before `locked` is set, and
      // Start would wait forever.
      EXPECT_EQ(peer.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
      locked.set_value();
      if (holdMs == INFINITE) {
        release_.get_future().wait();
      } else {
        Sleep(holdMs);
      }
      peer.Exec("COMMIT");
    });
    ready.wait();
  }
  void Release() {
    // Nothing was started, or the thread has been joined already. This lets the destructor follow
    // an explicit Release.
    if (!thread_.joinable()) return;
    // Setting a promise twice throws, hence the flag. After a timed Start nobody waits for the
    // promise, and the join simply lasts until the hold is over.
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
    thread_.join();
  }

 private:
  std::filesystem::path file_;
  std::thread thread_;
  std::promise<void> release_;
  bool released_ = false;
};

TEST_F(CacheTest, StatementWaitsForALockThatEnds) {
  MOSACalendarDBHandler h;
  ASSERT_EQ(h.Open(Path("busy.db").c_str()), S_OK);
  std::vector<BYTE> data = Bytes("BEGIN:VCALENDAR");
  ItemRecord r = test::Item(1, 0, data);
  Locker locker(File("busy.db"));
  locker.Start(5000);
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(h.InsertItem(1, &r), S_OK);
  // The clock is read after Start has returned, when part of the 5000 ms may already be gone, so
  // the bound is a little lower.
  EXPECT_GE(GetTickCount64() - start, 4900u);
  locker.Release();
  h.Close();
  EXPECT_EQ(Peer(File("busy.db")).Count("select uid from calendar_data"), 1);
}

TEST_F(CacheTest, StatementGivesUpAfterTheBusyRetries) {
  MOSACalendarDBHandler h;
  ASSERT_EQ(h.Open(Path("busy.db").c_str()), S_OK);
  std::vector<BYTE> data = Bytes("BEGIN:VCALENDAR");
  ItemRecord r = test::Item(1, 0, data);
  Locker locker(File("busy.db"));
  locker.Start();  // held until the handler has given up
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(h.InsertItem(1, &r), ORB_E_UNEXPECTED);
  EXPECT_GE(GetTickCount64() - start, 20000u);  // 2,000 retries of 10 ms
  locker.Release();
  // SQLite refuses VACUUM inside a transaction or while a statement is running on the connection.
  // Success shows that the abandoned insert left neither behind.
  EXPECT_EQ(h.Vacuum(), S_OK);  // the handler holds nothing afterwards
  h.Close();
  EXPECT_EQ(Peer(File("busy.db")).Count("select uid from calendar_data"), 0);
}

TEST_F(CacheTest, VacuumFailsWhileAnotherConnectionReads) {
  MOSACalendarDBHandler h;
  ASSERT_EQ(h.Open(Path("vac.db").c_str()), S_OK);
  {
    Peer reader(File("vac.db"));
    // BEGIN alone takes no lock; the select takes a shared one, and the open transaction keeps it
    // until COMMIT. VACUUM has to write the file and cannot while that lock stands.
    ASSERT_EQ(reader.Exec("BEGIN; select count(*) from calendar_data;"), SQLITE_OK);
    EXPECT_EQ(h.Vacuum(), ORB_E_SYSTEM_CALL);
    reader.Exec("COMMIT");
  }
  EXPECT_EQ(h.Vacuum(), S_OK);
  h.Close();
}

TEST_F(CacheTest, ClosedHandlerCodes) {
  MOSACalendarDBHandler h;
  // Real targets for the results, so that the closed state and not a null argument decides the
  // code. StepStatement is the exception: it is given null and must report that.
  bool b1 = false, b2 = false, b3 = true;
  LONGLONG v = 0;
  LONG n = 0;
  std::vector<LONGLONG> uids;
  FolderRecord folder;
  folder.name = platform::Bstr(u"x");
  ChangeRecord change;
  std::u16string path;
  // The calls run while the array is being initialised, from top to bottom, and the loop
  // afterwards only compares the stored results. The expected code differs between groups of
  // methods, so callers cannot test for a single "closed" value. Close on a handler that was never
  // opened succeeds.
  const struct {
    const char* what;
    HRESULT result, expected;
  } cases[] = {
      {"RecordExists", h.RecordExists("uid", "calendar_data", 1, &b1), ORB_E_UNEXPECTED},
      {"CompareFolder", h.CompareFolder(1, folder.name.get(), nullptr, &b1, &b2, &b3), ORB_E_UNEXPECTED},
      {"CountRows", h.CountRows("select uid from calendar_data where uid=?", 1, &n), ORB_E_UNEXPECTED},
      {"CompareTimeStamp", h.CompareTimeStamp(1, 1, "calendar_data", &b1), ORB_E_UNEXPECTED},
      {"Execute", h.Execute("BEGIN TRANSACTION"), ORB_E_SYSTEM_CALL},
      {"Vacuum", h.Vacuum(), ORB_E_SYSTEM_CALL},
      {"GetItemFolder", h.GetItemFolder(1, "calendar_data", &v), ORB_E_NOT_READY},
      {"GetLastChangeTimeStamp", h.GetLastChangeTimeStamp(&v), ORB_E_NOT_READY},
      {"GetAllItemUids", h.GetAllItemUids(&uids), ORB_E_NOT_READY},
      {"DeleteItem", h.DeleteItem(1, true), ORB_E_NOT_READY},
      {"WriteFolder", h.WriteFolder(1, &folder), ORB_E_NOT_READY},
      {"ReadFolder", h.ReadFolder(1, &folder), ORB_E_NOT_READY},
      {"GetFolderPath", h.GetFolderPath(1, &path), ORB_E_NOT_READY},
      {"AddChange", h.AddChange(&change), ORB_E_NOT_READY},
      {"GetChanges", h.GetChanges(0, 0), ORB_E_NOT_READY},
      {"StepStatement", h.StepStatement(nullptr), ORB_E_POINTER},
      {"Close", h.Close(), S_OK},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}

TEST_F(CacheTest, LookUps) {
  MOSAMMSDBHandler mms;
  MOSACalendarDBHandler cal;
  ASSERT_EQ(mms.Open(Path("mms.db").c_str()), S_OK);
  ASSERT_EQ(cal.Open(Path("cal.db").c_str()), S_OK);
  // Both databases get the same row: uid 1, folder 4 and these six bytes. The records point into
  // the vector, so it has to outlive the inserts.
  std::vector<BYTE> stored = Bytes("abcdef");
  MmsRecord m;
  m.uid = 1;
  m.folderUid = 4;
  m.data = stored.data();
  m.dataLength = 6;
  ASSERT_EQ(mms.InsertItem(1, &m), S_OK);
  ItemRecord c = test::Item(1, 4, stored);
  ASSERT_EQ(cal.InsertItem(1, &c), S_OK);

  struct Case {
    std::string given;
    bool sameForMms, sameElsewhere;
  };
  // "abcxyz" has six bytes like the stored "abcdef", so MMS calls it the same, while the calendar
  // finds the difference at the fourth byte. "abc" is a prefix of the stored bytes and still
  // differs in both.
  const Case cases[] = {
      {"abcdef", true, true},
      {"abcxyz", true, false},  // MMS compares lengths only
      {"abc", false, false},    // a stored blob longer than the given bytes
      {"abcdefg", false, false},
  };
  for (const Case& k : cases) {
    bool folderSame = false, dataSame = false;
    auto bytes = Bytes(k.given);
    ASSERT_EQ(mms.CompareItem(1, 4, "mms_data", bytes.data(), bytes.size(), &folderSame, &dataSame), S_OK);
    EXPECT_TRUE(folderSame);
    EXPECT_EQ(dataSame, k.sameForMms) << k.given;
    // Asks with folder 5 where the row has 4, to show that the two answers are independent: for
    // "abcdef" the data is the same and the folder is not. `folderSame` is still true from the MMS
    // call, so the handler has to write false itself.
    ASSERT_EQ(cal.CompareItem(1, 5, "calendar_data", bytes.data(), bytes.size(), &folderSame, &dataSame),
              S_OK);
    EXPECT_FALSE(folderSame);
    EXPECT_EQ(dataSame, k.sameElsewhere) << k.given;
  }
  // Both start as true, so the check below proves that a missing row clears them.
  bool folderSame = true, dataSame = true;
  EXPECT_EQ(cal.CompareItem(99, 4, "calendar_data", stored.data(), 6, &folderSame, &dataSame), S_OK);
  EXPECT_FALSE(folderSame || dataSame);  // no row
  EXPECT_EQ(cal.CompareItem(1, 4, "calendar_data", nullptr, 6, &folderSame, &dataSame), ORB_E_POINTER);

  LONGLONG folder = -1;
  EXPECT_EQ(cal.GetItemFolder(1, "calendar_data", &folder), S_OK);
  EXPECT_EQ(folder, 4);
  EXPECT_EQ(cal.GetItemFolder(99, "calendar_data", &folder), ORB_E_NOT_FOUND);
  // Unlike CompareItem, a missing row gives S_OK here without touching the flag. A caller must
  // therefore set it beforehand to the answer it wants for that case.
  bool same = true;
  EXPECT_EQ(cal.CompareTimeStamp(99, 1, "calendar_data", &same), S_OK);
  EXPECT_TRUE(same);  // no row: left as it was
  EXPECT_EQ(cal.CompareTimeStamp(1, c.modifiedTimeStamp, "calendar_data", &same), S_OK);
  EXPECT_TRUE(same);
  EXPECT_EQ(cal.CompareTimeStamp(1, c.modifiedTimeStamp + 1, "calendar_data", &same), S_OK);
  EXPECT_FALSE(same);
  LONG count = 0;
  // The second argument is bound to the question mark: one row has folder_uid 4.
  EXPECT_EQ(cal.CountRows("select uid from calendar_data where folder_uid=?", 4, &count), S_OK);
  EXPECT_EQ(count, 1);
  mms.Close();
  cal.Close();
}

// The handlers run inside their caller's transaction and savepoints: what a rolled-back
// savepoint did is gone, the rest of the transaction commits.
TEST_F(CacheTest, WritesRunInsideTheCallersSavepoints) {
  MOSACalendarDBHandler h;
  ASSERT_EQ(h.Open(Path("sp.db").c_str()), S_OK);
  std::vector<BYTE> data = Bytes("BEGIN:VCALENDAR");
  ASSERT_EQ(h.Execute("BEGIN TRANSACTION"), S_OK);
  // SQLite does not nest BEGIN, so a handler that began a transaction of its own would fail in
  // here.
  ASSERT_EQ(h.Execute("SAVEPOINT task"), S_OK);
  ItemRecord kept = test::Item(1, 0, data);
  ASSERT_EQ(h.InsertItem(1, &kept), S_OK);
  // Releasing folds the work into the outer transaction; nothing is final before COMMIT. The name
  // is then free to be used again.
  ASSERT_EQ(h.Execute("RELEASE task"), S_OK);
  ASSERT_EQ(h.Execute("SAVEPOINT task"), S_OK);
  ItemRecord dropped = test::Item(2, 0, data);
  ASSERT_EQ(h.InsertItem(2, &dropped), S_OK);
  ASSERT_EQ(h.DeleteItem(1, true), S_OK);
  // Undoes the insert of 2 and the delete of 1 together. ROLLBACK TO leaves the savepoint itself
  // in place, so the RELEASE that follows is needed to remove it.
  ASSERT_EQ(h.Execute("ROLLBACK TO task"), S_OK);
  ASSERT_EQ(h.Execute("RELEASE task"), S_OK);
  ASSERT_EQ(h.Execute("COMMIT TRANSACTION"), S_OK);
  h.Close();
  Peer peer(File("sp.db"));
  EXPECT_EQ(peer.Rows("select uid from calendar_data"), std::vector<std::string>{"1"});
  // Changes are logged in the same transaction as the rows, so they roll back with them. Only the
  // entry of the first insert is left: uid 1, operation 1.
  EXPECT_EQ(peer.Rows("select uid, operation from changelog_data_ex"),
            std::vector<std::string>{"1|1"});
}

}  // namespace
}  // namespace orbpim
