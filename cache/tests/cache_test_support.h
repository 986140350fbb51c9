// What the cache tests share: a private folder per test (database files, the registry, the
// runtime folder of named events and mutexes), the converter library registered by its
// path, a fast clock, and a second SQLite connection to look at or lock a file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cache/records.h"
#include "versit_converter.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace orbpim::test {

namespace fs = std::filesystem;

inline void SetRegistryString(const char16_t* name, const std::u16string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tandemly\\API", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * 2));
  RegCloseKey(key);
}

inline void SetRegistryDword(const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tandemly\\API", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformSetClockSpeed(50);
    char pattern[] = "/tmp/orb-cache-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("ORB_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    ASSERT_EQ(PlatformRegistrySetDirectory((dir_ / "registry").c_str()), ERROR_SUCCESS);
    SetRegistryString(u"VCAPI", platform::Utf8ToUtf16(ORB_VERSIT_LIBRARY_PATH));
    // No watcher unless a test asks for one: its events are shared by the whole user.
    SetRegistryDword(u"Options", 1);
  }
  void TearDown() override {
    EXPECT_EQ(VcReferenceCount(), 0u) << "a test left the converter loaded";
    PlatformRegistrySetDirectory(nullptr);
    ::unsetenv("ORB_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    PlatformSetClockSpeed(1);
  }

  fs::path File(const std::string& name) const { return dir_ / name; }
  std::u16string Path(const std::string& name) const {
    return platform::Utf8ToUtf16(File(name).string());
  }

  fs::path dir_;
};

// A second connection to a database file, for looking at what a handler wrote and for
// holding locks against it.
class Peer {
 public:
  explicit Peer(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    // The store's worker may be committing when the test looks: a read waits for it rather
    // than failing with SQLITE_BUSY (a loaded machine stretches a commit).
    sqlite3_busy_timeout(db_, 5000);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { sqlite3_close_v2(db_); }

  int Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  // Every row, each column as text ("NULL" for NULL), columns joined with '|'.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i > 0) row += '|';
        const unsigned char* t = sqlite3_column_text(s, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(s);
    return rows;
  }
  int Count(const std::string& sql) { return static_cast<int>(Rows(sql).size()); }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline std::vector<BYTE> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A record of `data` (which must outlive it), without stamp.
inline ItemRecord Item(LONGLONG uid, LONGLONG folder, const std::vector<BYTE>& data) {
  ItemRecord r;
  r.uid = uid;
  r.folderUid = folder;
  r.dataLength = static_cast<LONGLONG>(data.size());
  r.data = data.data();
  return r;
}

}  // namespace orbpim::test
