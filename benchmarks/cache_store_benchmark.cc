// Storing 10,000 items through the data store common layer (posted, batched by its worker,
// written by the content handler with search rows and change-log rows), beside a floor: a
// minimal program that writes exactly the rows the layer wrote straight through SQLite, in one
// transaction, with statements prepared once. Also an unchanged re-store of all items (which
// must write nothing) beside a floor that reads and compares every stored item.
//
// Run from a Release build. Opening the database (schema creation, loading the converter
// library) is outside the timed part for both sides. The files live under $ORB_BENCH_DIR
// (default /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "access/store_ids.h"
#include "bench_environment.h"
#include "blob_handlers.h"
#include "contacts_handler.h"
#include "cache/db_common.h"
#include "schemas.h"
#include "versit_converter.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "runtime/testing/scripted_session_platform.h"

namespace orbpim {
namespace {

namespace fs = std::filesystem;
using bench::ContactCard;
using bench::Environment;
using bench::kPhone;

// The item at index i is stored under uid i + 1, so the uids run from 1 to 10,000. The stores, the
// floors and the comparison all rely on this.
constexpr int kItems = 10000;

std::string CalendarEntry(int i) {
  const std::string n = std::to_string(i);
  // Keeps the day at two digits and inside March: i = 17 gives 27, i = 18 starts again at 10.
  const std::string day = std::to_string(10 + i % 18);
  return "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\n"
         "SUMMARY:Project meeting " +
         n +
         "\r\n"
         "DESCRIPTION:Agenda item " +
         n +
         " and the minutes of the last one\r\n"
         "LOCATION:Room " +
         std::to_string(i % 40) +
         "\r\n"
         "DTSTART:202403" +
         day + "T090000Z\r\nDTEND:202403" + day +
         "T100000Z\r\n"
         "AALARM:202403" +
         day +
         "T084500Z\r\nCATEGORIES:BUSINESS\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// What one store's benchmarks need: its tables, the one table that holds an item per row, and the
// items themselves as the phone would send them.
struct Content {
  DWORD store;
  std::span<const TableDefinition> schema;
  const char* table;
  std::vector<std::string> items;
};

// Built once, on first use, and kept until the process ends. The wrappers below call it before the
// timed loop starts, so making the texts is not measured, and pointers into the items stay valid
// while the layer's worker uses them.
const Content& Contacts() {
  static const Content content = [] {
    Content c{kStoreContacts, schema::kContacts, "contacts_data", {}};
    for (int i = 1; i <= kItems; ++i) c.items.push_back(ContactCard(i));
    return c;
  }();
  return content;
}

const Content& Calendar() {
  static const Content content = [] {
    Content c{kStoreCalendar, schema::kCalendar, "calendar_data", {}};
    for (int i = 1; i <= kItems; ++i) c.items.push_back(CalendarEntry(i));
    return c;
  }();
  return content;
}

// The journal goes as well, because it belongs to the old file and a new database under the same
// name must not meet it. Whatever had the database open has to be closed first: on Linux an open
// connection would go on working with the deleted file. A missing file is no error.
void RemoveDatabase(DWORD store) {
  std::error_code ec;
  fs::remove(Environment::Get().Database(store), ec);
  fs::remove(Environment::Get().Database(store).string() + "-journal", ec);
}

// EnsureOpen brings the opening forward, which would otherwise fall into the timed part. Returns
// null if either step fails.
std::unique_ptr<CMOSADBCommon> OpenStore(DWORD store) {
  auto common = std::make_unique<CMOSADBCommon>(Environment::Get().session());
  if (FAILED(common->InitStore(store, kPhone, false, false, 0)) || FAILED(common->EnsureOpen(0)))
    return nullptr;
  return common;
}

// Posts every item and waits for the worker's batch.
bool StoreAll(CMOSADBCommon& store, const Content& content) {
  for (int i = 0; i < kItems; ++i) {
    const std::string& item = content.items[i];
    std::span<const BYTE> bytes(reinterpret_cast<const BYTE*>(item.data()), item.size());
    if (FAILED(store.PostItem(i + 1, 0, bytes, 0, false))) return false;
  }
  // Compares with S_OK itself, so any other success code also counts as items not stored.
  return store.FlushAndWait() == S_OK;
}

// A plain connection of our own, opened as the handlers open theirs (UTF-16 database).
struct Connection {
  // sqlite3_open16 creates a missing database with UTF-16 text, so the floor stores its strings in
  // the same encoding as the layer.
  explicit Connection(const fs::path& file) {
    const std::u16string path = platform::Utf8ToUtf16(file.string());
    if (sqlite3_open16(path.c_str(), &db) != SQLITE_OK) std::abort();
  }
  ~Connection() { sqlite3_close_v2(db); }
  // First column of the first row, or -1 when the statement fails or gives no row. No count can be
  // -1, so a missing table does not pass for an empty one.
  long long Scalar(const char* sql) const {
    sqlite3_stmt* s = nullptr;
    long long v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
  }
  sqlite3* db = nullptr;
};

// Every row of the tables a store wrote, to be written again by the floor.
using Value = std::variant<std::monostate, sqlite3_int64, std::u16string, std::vector<BYTE>>;
// The statement has one placeholder for each column, and the values of a row are in the same
// order.
struct TableRows {
  std::string insert;
  std::vector<std::vector<Value>> rows;
};

std::vector<TableRows> ReadRows(const fs::path& file, std::span<const TableDefinition> schema) {
  Connection c(file);
  std::vector<TableRows> tables;
  for (const TableDefinition& t : schema) {
    TableRows table;
    sqlite3_stmt* s = nullptr;
    const std::string select = "select * from " + std::string(t.name.view());
    sqlite3_prepare_v2(c.db, select.c_str(), -1, &s, nullptr);
    // The placeholders follow the columns that the table really has; three columns give "values
    // (?,?,?)".
    const int columns = sqlite3_column_count(s);
    table.insert = "insert into " + std::string(t.name.view()) + " values (";
    for (int i = 0; i < columns; ++i) table.insert += i == 0 ? "?" : ",?";
    table.insert += ")";
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<Value> row;
      // Values are copied, since the text and blob pointers of SQLite are valid only until the
      // next step.
      for (int i = 0; i < columns; ++i) {
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_INTEGER:
            row.emplace_back(sqlite3_column_int64(s, i));
            break;
          case SQLITE_TEXT: {
            // The text is fetched before its length is asked for, so that the length belongs to
            // the UTF-16 form. It comes in bytes: 10 bytes are 5 units.
            const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(s, i));
            row.emplace_back(std::u16string(text, sqlite3_column_bytes16(s, i) / 2));
            break;
          }
          case SQLITE_BLOB: {
            const auto* blob = static_cast<const BYTE*>(sqlite3_column_blob(s, i));
            row.emplace_back(std::vector<BYTE>(blob, blob + sqlite3_column_bytes(s, i)));
            break;
          }
          default:
            row.emplace_back(std::monostate{});
            break;
        }
      }
      table.rows.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    tables.push_back(std::move(table));
  }
  return tables;
}

// The rows the layer writes for `content` into an empty database, made once.
const std::vector<TableRows>& ReferenceRows(const Content& content) {
  static std::vector<TableRows> contacts, calendar;
  std::vector<TableRows>& rows = content.store == kStoreContacts ? contacts : calendar;
  // Only the first call for a store fills its database. Later calls return the kept rows and leave
  // the file as the benchmark before left it, which is full, since the store benchmarks end each
  // iteration with the items in place.
  if (rows.empty()) {
    RemoveDatabase(content.store);
    auto store = OpenStore(content.store);
    if (!store || !StoreAll(*store, content)) std::abort();
    // Closes the layer before a second connection reads what it wrote.
    store.reset();
    rows = ReadRows(Environment::Get().Database(content.store), content.schema);
  }
  return rows;
}

// The indexes are created before any row is inserted, so the floor's inserts pay for keeping them
// up to date, too.
void CreateSchema(sqlite3* db, std::span<const TableDefinition> schema) {
  for (const TableDefinition& t : schema) {
    sqlite3_exec(db, t.create.c_str(), nullptr, nullptr, nullptr);
    for (const SqlText& index : t.indexes)
      sqlite3_exec(db, index.c_str(), nullptr, nullptr, nullptr);
  }
}

void StoreThroughTheLayer(benchmark::State& state, const Content& content) {
  // Creates the private folder and the session before the loop, where no time is taken.
  Environment::Get();
  for (auto _ : state) {
    state.PauseTiming();
    // The store of the previous iteration is closed by now, so the file can go.
    RemoveDatabase(content.store);
    auto store = OpenStore(content.store);
    if (!store) {
      state.SkipWithError("the store did not open");
      break;
    }
    state.ResumeTiming();
    const bool stored = StoreAll(*store, content);
    state.PauseTiming();
    // Closing the layer is not timed. It comes before the count, so that the check sees the
    // database as it stays on disk.
    store.reset();
    const long long rows =
        Connection(Environment::Get().Database(content.store))
            .Scalar(("select count(*) from " + std::string(content.table)).c_str());
    if (!stored || rows != kItems) {
      state.SkipWithError("not every item was stored");
      break;
    }
    // The timer has to be running when an iteration ends, because the next one begins by pausing
    // it.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void StoreThroughSqlite(benchmark::State& state, const Content& content) {
  // On the first call this runs the whole layer once to learn its rows, which must happen before
  // the loop.
  const std::vector<TableRows>& tables = ReferenceRows(content);
  for (auto _ : state) {
    state.PauseTiming();
    RemoveDatabase(content.store);
    auto connection = std::make_unique<Connection>(Environment::Get().Database(content.store));
    Connection& c = *connection;
    CreateSchema(c.db, content.schema);
    state.ResumeTiming();
    // One transaction for all tables; a commit for each insert would measure the disk instead of
    // the writing.
    sqlite3_exec(c.db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    for (const TableRows& table : tables) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(c.db, table.insert.c_str(), -1, &s, nullptr);
      for (const auto& row : table.rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
          // SQLite numbers its parameters from 1.
          const int index = static_cast<int>(i + 1);
          if (const auto* v = std::get_if<sqlite3_int64>(&row[i])) {
            sqlite3_bind_int64(s, index, *v);
          } else if (const auto* t = std::get_if<std::u16string>(&row[i])) {
            // The length is given in bytes, two for each unit. SQLITE_STATIC spares a copy and is
            // allowed because the reference rows outlive the statement.
            sqlite3_bind_text16(s, index, t->data(), static_cast<int>(t->size() * 2),
                                SQLITE_STATIC);
          } else if (const auto* b = std::get_if<std::vector<BYTE>>(&row[i])) {
            sqlite3_bind_blob(s, index, b->data(), static_cast<int>(b->size()), SQLITE_STATIC);
          }
        }
        if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError("an insert failed");
        sqlite3_reset(s);
        // A reset keeps the bound values. Nothing is bound for a NULL, so without this line it
        // would get the value that the row before had in that column.
        sqlite3_clear_bindings(s);
      }
      sqlite3_finalize(s);
    }
    // The commit belongs to the timed part, as it does for the layer; only closing the connection
    // is left out.
    sqlite3_exec(c.db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
    state.PauseTiming();
    connection.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// The database holds every item already; storing them again must change nothing.
void RestoreThroughTheLayer(benchmark::State& state, const Content& content) {
  ReferenceRows(content);  // leaves the full database in place
  const fs::path file = Environment::Get().Database(content.store);
  for (auto _ : state) {
    state.PauseTiming();
    auto store = OpenStore(content.store);
    // data_version changes for a connection when another one commits a change. It can only be
    // compared within one connection, so this one stays open from before the store to the check
    // after it.
    Connection watcher(file);
    const long long version = watcher.Scalar("pragma data_version");
    // Change-log rows are counted as well, which shows directly whether the store recorded a
    // change.
    const long long changes = watcher.Scalar("select count(*) from changelog_data_ex");
    state.ResumeTiming();
    const bool stored = store && StoreAll(*store, content);
    state.PauseTiming();
    // Closed before the comparison, so that anything written while closing is noticed, too.
    store.reset();
    if (!stored || watcher.Scalar("pragma data_version") != version ||
        watcher.Scalar("select count(*) from changelog_data_ex") != changes) {
      state.SkipWithError("the unchanged re-store wrote to the database");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// What a minimal program must do to find that nothing changed: read and compare every item.
void RestoreThroughSqlite(benchmark::State& state, const Content& content) {
  ReferenceRows(content);
  const std::string select =
      "select folder_uid, binary_data from " + std::string(content.table) + " where uid=?";
  for (auto _ : state) {
    state.PauseTiming();
    auto connection = std::make_unique<Connection>(Environment::Get().Database(content.store));
    Connection& c = *connection;
    state.ResumeTiming();
    int same = 0;
    // With one transaction around the loop SQLite takes its read lock once and not for each of the
    // 10,000 lookups.
    sqlite3_exec(c.db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c.db, select.c_str(), -1, &s, nullptr);
    for (int i = 0; i < kItems; ++i) {
      sqlite3_bind_int64(s, 1, i + 1);
      if (sqlite3_step(s) == SQLITE_ROW) {
        const std::string& item = content.items[i];
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(s, 1));
        // Counts an item only if its folder is 0 and its length and bytes match. The length is
        // compared first, so memcmp stays within both buffers.
        same += sqlite3_column_int64(s, 0) == 0 && bytes == item.size() &&
                std::memcmp(sqlite3_column_blob(s, 1), item.data(), bytes) == 0;
      }
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(c.db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
    state.PauseTiming();
    connection.reset();
    // A wrong count means that the database did not hold the expected items, and the time would
    // then say nothing.
    if (same != kItems) {
      state.SkipWithError("the stored items differ");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// What the contacts handler asks of the converter for every card besides its SQL: checking
// the card and converting it into its search fields. Part of the layer's time that no SQL
// floor contains.
void BM_Contacts_ConverterOnly(benchmark::State& state) {
  // The environment writes the converter library's path to the registry, so it has to exist before
  // VcInitialize.
  Environment::Get();
  const Content& content = Contacts();
  if (FAILED(VcInitialize(kConverterFlags, 0))) {
    state.SkipWithError("the converter library did not load");
    return;
  }
  for (auto _ : state) {
    for (const std::string& card : content.items) {
      VcInputDescriptor input{sizeof(VcInputDescriptor), 0, static_cast<std::uint32_t>(card.size()),
                              reinterpret_cast<const std::uint8_t*>(card.data())};
      // Made anew for every card, so creating and dropping a result is part of the measured time.
      VcResult result;
      if (FAILED(VcValidate(kVcContentContact, &input)) ||
          FAILED(VcConvertFrom(kVcContentContact, &input, &result))) {
        state.SkipWithError("a card was refused");
        break;
      }
    }
  }
  VcTerminate(0);
  state.SetItemsProcessed(state.iterations() * kItems);
}

// The content handler alone, called in one transaction on this thread: what is left of the
// layer's time without posting, the worker and the batching.
template <class Handler>
void StoreThroughTheHandler(benchmark::State& state, const Content& content, bool unchanged) {
  // For the unchanged case the database must already hold the items; otherwise each iteration
  // below starts from a deleted file.
  if (unchanged) ReferenceRows(content);
  const std::u16string path =
      platform::Utf8ToUtf16(Environment::Get().Database(content.store).string());
  for (auto _ : state) {
    state.PauseTiming();
    if (!unchanged) RemoveDatabase(content.store);
    // Opened and closed once in each iteration, both with the timer paused, like the store in
    // StoreThroughTheLayer.
    Handler handler;
    if (FAILED(handler.Open(path.c_str()))) {
      state.SkipWithError("the handler did not open");
      break;
    }
    state.ResumeTiming();
    // A handler used directly has no worker to open a transaction for it, so the loop is wrapped
    // in one here.
    handler.Execute("BEGIN TRANSACTION");
    for (int i = 0; i < kItems; ++i) {
      const std::string& item = content.items[i];
      // The record only points at the item's bytes; they belong to the content, which outlives the
      // call.
      ItemRecord record;
      record.uid = i + 1;
      record.dataLength = static_cast<LONGLONG>(item.size());
      record.data = reinterpret_cast<const BYTE*>(item.data());
      if (FAILED(handler.InsertItem(i + 1, &record))) state.SkipWithError("an insert failed");
    }
    handler.Execute("COMMIT TRANSACTION");
    state.PauseTiming();
    handler.Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// The wrappers give each pair of path and content a name for the report. The content is built
// while the argument is evaluated, before the loop.
void BM_Contacts_CommonLayer(benchmark::State& s) { StoreThroughTheLayer(s, Contacts()); }
void BM_Contacts_SqliteFloor(benchmark::State& s) { StoreThroughSqlite(s, Contacts()); }
void BM_Calendar_CommonLayer(benchmark::State& s) { StoreThroughTheLayer(s, Calendar()); }
void BM_Calendar_SqliteFloor(benchmark::State& s) { StoreThroughSqlite(s, Calendar()); }
void BM_Contacts_HandlerOnly(benchmark::State& s) {
  // The handler type has to be named, as it appears in no parameter, and it must fit the schema of
  // the content. False means that every iteration starts from an empty database.
  StoreThroughTheHandler<MOSAContactsDBHandler>(s, Contacts(), false);
}
void BM_Calendar_HandlerOnly(benchmark::State& s) {
  StoreThroughTheHandler<MOSACalendarDBHandler>(s, Calendar(), false);
}
void BM_ContactsUnchanged_HandlerOnly(benchmark::State& s) {
  StoreThroughTheHandler<MOSAContactsDBHandler>(s, Contacts(), true);
}
void BM_CalendarUnchanged_HandlerOnly(benchmark::State& s) {
  StoreThroughTheHandler<MOSACalendarDBHandler>(s, Calendar(), true);
}
void BM_ContactsUnchanged_CommonLayer(benchmark::State& s) {
  RestoreThroughTheLayer(s, Contacts());
}
void BM_ContactsUnchanged_SqliteFloor(benchmark::State& s) { RestoreThroughSqlite(s, Contacts()); }
void BM_CalendarUnchanged_CommonLayer(benchmark::State& s) {
  RestoreThroughTheLayer(s, Calendar());
}
void BM_CalendarUnchanged_SqliteFloor(benchmark::State& s) { RestoreThroughSqlite(s, Calendar()); }

// The layer's work runs on its worker thread: wall-clock time is what counts.
BENCHMARK(BM_Contacts_CommonLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
// The floors and the single-thread cases use wall-clock time as well, so that their figures
// compare with those of the layer.
BENCHMARK(BM_Contacts_SqliteFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Contacts_HandlerOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Contacts_ConverterOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Calendar_CommonLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Calendar_SqliteFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Calendar_HandlerOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContactsUnchanged_CommonLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContactsUnchanged_SqliteFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContactsUnchanged_HandlerOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CalendarUnchanged_CommonLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CalendarUnchanged_SqliteFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CalendarUnchanged_HandlerOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orbpim
