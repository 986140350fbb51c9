// The data store common layer: the store table, posting rules, the worker's batches and
// idle close, compaction, atomic tasks, contact-group member changes, impersonated opens and
// the reads.
#include "cache/db_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/store_ids.h"
#include "db_common_test_support.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "runtime/testing/test_thread.h"
#include "runtime/wait_object.h"

namespace orbpim {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::DBCommonTest;
using test::kPhone;
using test::kWorkerPatience;
using test::Peer;

std::string Event(int n) {
  return "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nSUMMARY:Meeting " + std::to_string(n) +
         "\r\nDTSTART:20240101T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string Card(const std::string& body) {
  return "BEGIN:VCARD\r\nVERSION:2.1\r\n" + body + "END:VCARD\r\n";
}

std::string Group(const std::string& name, std::initializer_list<int> members) {
  std::string body = "FN:" + name + "\r\n";
  for (int m : members) body += "X-MEMBER:" + std::to_string(m) + "\r\n";
  return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n";
}

HRESULT PostText(CMOSADBCommon& store, LONGLONG uid, LONGLONG folder, const std::string& text,
                 bool urgent = false) {
  std::vector<BYTE> bytes = Bytes(text);
  return store.PostItem(uid, folder, bytes, 0, urgent);
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

LONGLONG FileTimeMs(LONGLONG ms) { return ms * 10000; }

// Every store keeps its own file, written by its own handler; writing the root folder first
// writes a reset row with the store's item code (not in the media-file store).
TEST_F(DBCommonTest, EveryStoreWritesItsOwnDatabase) {
  struct Case {
    DWORD store;
    const char* file;
    const char* contentTable;
    const char* resetRow;  // null: none
  };
  const Case cases[] = {
      {kStoreContacts, "MOSAContact.db", "contacts_data", "0|0|8|3"},
      {kStoreCalendar, "MOSACalendar.db", "calendar_data", "0|0|8|4"},
      {kStoreNotes, "MOSANote.db", "note_data", "0|0|8|8"},
      {kStoreSms, "MOSASMS.db", "sms_data", "0|0|8|5"},
      {kStoreMms, "MOSAMMS.db", "mms_data", "0|0|8|6"},
      {kStoreBookmarks, "MOSABookmark2.db", "bookmark_data", "0|0|8|7"},
      {kStoreEmail, "MOSAEmail.db", "email_data", "0|0|8|11"},
      {kStoreContactGroups, "MOSAContactGroup.db", "contact_group_data", "0|0|8|10"},
      {kStoreLandmarks, "MOSALandmarks.db", "GENERIC_FILE_DATA", "0|0|8|2"},
      {kStoreFilesAndMedia, "MOSAFilesSync1.db", "files_data", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(platform::Utf16ToUtf8(DatabaseFileNameOf(c.store)), c.file);
    auto store = MakeStore(c.store);
    EXPECT_EQ(store->DatabasePath(), platform::Utf8ToUtf16((DeviceFolder() / c.file).string()));
    ASSERT_EQ(store->PostFolder(0, 0, u"\\", platform::Bstr()), S_OK);
    ASSERT_EQ(store->FlushAndWait(), S_OK);
    Peer peer(DeviceFolder() / c.file);
    EXPECT_EQ(peer.Rows("select name from sqlite_master where type='table' order by rowid").front(),
              c.contentTable);
    std::vector<std::string> log;
    if (c.resetRow != nullptr) log.push_back(c.resetRow);
    log.push_back("0|0|1|1");  // the root folder, added
    EXPECT_EQ(
        peer.Rows("select uid, folder_uid, operation, item from changelog_data_ex order by rowid"),
        log);
    EXPECT_EQ(peer.Rows("select folder_uid, name, parent_folder_uid from folder_data"),
              std::vector<std::string>{"0|\\|0"});
  }
  EXPECT_EQ(CMOSADBCommon(*session_).StoreId(), 0u);
  auto landmarks = std::make_unique<CMOSADBCommon>(*session_);
  ASSERT_EQ(landmarks->InitStore(kStoreLandmarks, kPhone, false, false, 0), S_OK);
  EXPECT_EQ(landmarks->StoreId(), 0x100000u);
}

TEST_F(DBCommonTest, WhatInitStoreRefuses) {
  struct Case {
    DWORD store;
    std::u16string device;
    HRESULT expected;
  };
  const Case cases[] = {
      {0x3, kPhone, ORB_E_UNEXPECTED},
      {kStoreCalendar, u"..", ORB_E_INVALID_ARGUMENT},  // a phone's name never leaves its folder
      {kStoreCalendar, u"../phone-1", ORB_E_INVALID_ARGUMENT},
      {kStoreCalendar, u"a\\b", ORB_E_INVALID_ARGUMENT},
      {kStoreCalendar, u"", ORB_E_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    CMOSADBCommon store(*session_);
    EXPECT_EQ(store.InitStore(c.store, c.device, false, false, 0), c.expected);
    // Nothing runs: a post is refused rather than lost.
    EXPECT_EQ(PostText(store, 1, 0, "x"), ORB_E_NOT_READY);
    EXPECT_EQ(store.EnsureOpen(0), ORB_E_INVALID_ARGUMENT);
  }
  CMOSADBCommon store(*session_);
  ASSERT_EQ(store.InitStore(kStoreCalendar, kPhone, false, false, 0), S_OK);
  EXPECT_EQ(store.InitStore(kStoreCalendar, kPhone, false, false, 0), ORB_E_UNEXPECTED);
}

TEST_F(DBCommonTest, ABurstIsOneBatchAfterTheLull) {
  auto store = MakeStore(kStoreCalendar);
  LONGLONG beforeLast = 0;
  for (int i = 1; i <= 100; ++i) {
    if (i == 100) beforeLast = platform::NowFileTime();
    ASSERT_EQ(PostText(*store, i, 0, Event(i)), S_OK);
  }
  Peer peer = PeerOf(kStoreCalendar);
  ASSERT_TRUE(orbtest::WaitUntil([&] { return peer.Count("select uid from calendar_data") == 100; },
                                 kWorkerPatience));
  EXPECT_EQ(store->GetCounters().batches, 1u);
  // The batch waited for the lull after the last post.
  auto stamps = peer.Rows("select min(modified_time_stamp) from changelog_data_ex");
  EXPECT_GE(std::stoll(stamps.front()), beforeLast + FileTimeMs(CMOSADBCommon::kOrdinaryLullMs));

  // An ordinary batch leaves the database open: only a read (or a reset, or an urgent task)
  // arms the idle close.
  Sleep(2 * CMOSADBCommon::kIdleCloseMs);
  EXPECT_TRUE(store->IsDatabaseOpen());
  const ULONGLONG beforeRead = GetTickCount64();
  DWORD folder = 7, length = 0;
  HeapBlock data;
  ASSERT_EQ(store->ReadItem(42, &folder, &length, &data, nullptr), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.get()), length), Event(42));
  EXPECT_EQ(folder, 0u);
  ASSERT_TRUE(orbtest::WaitUntil([&] { return !store->IsDatabaseOpen(); }, kWorkerPatience));
  EXPECT_GE(GetTickCount64() - beforeRead, CMOSADBCommon::kIdleCloseMs);
  EXPECT_EQ(store->GetCounters().idleCloses, 1u);

  // Closed, the next read opens it again.
  EXPECT_EQ(store->ReadItem(7, &folder, &length, &data, nullptr), S_OK);
  EXPECT_EQ(store->ReadItem(1000, &folder, &length, &data, nullptr), ORB_E_NOT_FOUND);
}

TEST_F(DBCommonTest, AnUrgentItemGoesAtOnceAndArmsTheIdleClose) {
  auto store = MakeStore(kStoreCalendar);
  const ULONGLONG beforePost = GetTickCount64();
  ASSERT_EQ(PostText(*store, 1, 0, Event(1), true), S_OK);
  Peer peer = PeerOf(kStoreCalendar);
  ASSERT_TRUE(
      orbtest::WaitUntil([&] { return store->GetCounters().batches == 1; }, kWorkerPatience));
  EXPECT_EQ(peer.Count("select uid from calendar_data"), 1);
  ASSERT_TRUE(orbtest::WaitUntil([&] { return !store->IsDatabaseOpen(); }, kWorkerPatience));
  EXPECT_GE(GetTickCount64() - beforePost, CMOSADBCommon::kIdleCloseMs);

  // An urgent delete likewise; urgent deletes do not count towards compaction.
  ASSERT_EQ(store->PostDeleteItem(1, true), S_OK);
  ASSERT_TRUE(
      orbtest::WaitUntil([&] { return store->GetCounters().batches == 2; }, kWorkerPatience));
  EXPECT_EQ(peer.Count("select uid from calendar_data"), 0);
  EXPECT_EQ(peer.Rows("select operation from changelog_data_ex order by rowid"),
            (std::vector<std::string>{"1", "2"}));
}

TEST_F(DBCommonTest, FlushAndWaitReturnsWithTheBatchCommitted) {
  auto store = MakeStore(kStoreCalendar);
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(PostText(*store, i, 0, Event(i)), S_OK);
  ASSERT_EQ(store->PostDeleteItem(3, false), S_OK);
  ASSERT_EQ(store->FlushAndWait(), S_OK);
  EXPECT_EQ(PeerOf(kStoreCalendar).Count("select uid from calendar_data"), 9);
  EXPECT_EQ(store->GetCounters().batches, 1u);
  // Nothing pending: the flush still answers, and the worker waits for the next task.
  EXPECT_EQ(store->FlushAndWait(), S_OK);
  EXPECT_EQ(store->GetCounters().batches, 1u);
  EXPECT_EQ(store->PostFlush(), S_OK);
  EXPECT_EQ(store->WaitForFlush(), S_OK);
}

// A store whose worker holds its first wake-up until the test lets it go, so that what is
// posted meanwhile waits in the inbox in a known order.
class HeldWorkerStore : public CMOSADBCommon {
 public:
  using CMOSADBCommon::CMOSADBCommon;
  ~HeldWorkerStore() override {
    letGo.Set();
    FinalStop();
  }
  test_support::TestEvent held, letGo;

 protected:
  HRESULT ProcessTask(Item task) override {
    if (!heldOnce_) {
      heldOnce_ = true;
      held.Set();
      letGo.WaitFor();
    }
    return CMOSADBCommon::ProcessTask(std::move(task));
  }

 private:
  bool heldOnce_ = false;  // worker thread only
};

TEST_F(DBCommonTest, AnEarlierFlushDoesNotEndTheWaitOfALaterOne) {
  HeldWorkerStore store(*session_);
  ASSERT_EQ(store.InitStore(kStoreCalendar, kPhone, false, false, 0), S_OK);
  ASSERT_EQ(store.EnsureOpen(0), S_OK);
  // Another writer of the file holds its mutex: a batch with tasks waits for it (a flush
  // with nothing to apply does not).
  CMOSAWaitObject fileMutex;
  ASSERT_EQ(fileMutex.Create(u"phone-1/MOSACalendar.db"), S_OK);
  ASSERT_EQ(fileMutex.Acquire(0), S_OK);

  // An early flush, then a change, then a flush that is waited for, all queued before the
  // worker takes the first.
  ASSERT_EQ(store.PostFlush(), S_OK);
  ASSERT_TRUE(store.held.WaitFor());
  ASSERT_EQ(PostText(store, 1, 0, Event(1)), S_OK);
  std::atomic<bool> returned{false};
  HRESULT waited = E_FAIL;
  test_support::TestThread waiter([&] {
    waited = store.FlushAndWait();
    returned = true;
  });
  ASSERT_TRUE(orbtest::WaitUntil([&] { return store.WaitingTasks() == 3; }, kWorkerPatience));
  store.letGo.Set();
  // The early flush runs at once; the wait goes on while the change's batch waits for the
  // file's mutex.
  EXPECT_FALSE(orbtest::WaitUntil([&] { return returned.load(); }, 5000));
  ASSERT_EQ(fileMutex.Release(), S_OK);
  ASSERT_TRUE(waiter.Join());
  EXPECT_EQ(waited, S_OK);
  EXPECT_EQ(PeerOf(kStoreCalendar).Count("select uid from calendar_data"), 1);
  EXPECT_EQ(store.GetCounters().batches, 1u);
}

TEST_F(DBCommonTest, ABoundedFlushReturnsOnceTheFlushBeforeItHasRun) {
  auto store = MakeStore(kStoreCalendar);
  Peer peer = PeerOf(kStoreCalendar);
  // Each bounded flush may leave its own batch to the worker, never the one before it.
  for (int round = 1; round <= 4; ++round) {
    for (int i = 1; i <= 50; ++i) ASSERT_EQ(PostText(*store, round * 100 + i, 0, Event(i)), S_OK);
    ASSERT_EQ(store->PostFlushBounded(), S_OK);
    EXPECT_GE(peer.Count("select uid from calendar_data"), (round - 1) * 50) << round;
  }
  ASSERT_EQ(store->FlushAndWait(), S_OK);
  ASSERT_TRUE(orbtest::WaitUntil(
      [&] { return peer.Count("select uid from calendar_data") == 200; }, kWorkerPatience));
}

TEST_F(DBCommonTest, FlushAndWaitGivesUpAfter45Seconds) {
  auto store = MakeStore(kStoreCalendar);
  ASSERT_EQ(PostText(*store, 1, 0, Event(1)), S_OK);
  ASSERT_EQ(store->FlushAndWait(), S_OK);
  // Another program keeps the file locked: every task meets the busy rule (about 20 s).
  Peer peer = PeerOf(kStoreCalendar);
  ASSERT_EQ(peer.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  for (int i = 2; i <= 4; ++i) ASSERT_EQ(PostText(*store, i, 0, Event(i)), S_OK);
  const ULONGLONG before = GetTickCount64();
  EXPECT_EQ(store->FlushAndWait(), ORB_E_TIMEOUT);
  EXPECT_GE(GetTickCount64() - before, CMOSADBCommon::kFlushAndWaitMs);
  ASSERT_EQ(peer.Exec("ROLLBACK"), SQLITE_OK);
  // The stuck batch ends; a task that gave up changed nothing.
  EXPECT_EQ(store->FlushAndWait(), S_OK);
  EXPECT_EQ(peer.Rows("pragma integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(peer.Count("select uid from calendar_data"),
            peer.Count("select uid from changelog_data_ex where operation=1"));
}

TEST_F(DBCommonTest, WhichFoldersArePosted) {
  auto store = MakeStore(kStoreCalendar);
  EXPECT_EQ(store->PostFolder(0, 0, u"Root", platform::Bstr()), S_OK);  // not the root: dropped
  EXPECT_EQ(store->PostFolder(0, 0, nullptr, platform::Bstr()), S_OK);
  EXPECT_EQ(store->PostFolder(5, 0, u"Work", platform::Bstr(u"text/x-vcalendar")), S_OK);
  EXPECT_EQ(store->PostFolderText(u"6", u"5", u"Old"), S_OK);
  EXPECT_EQ(store->PostFolderText(u"7", u"6", u"C"), S_OK);
  EXPECT_EQ(store->PostFolder(8, 0, nullptr, platform::Bstr()), S_OK);  // no name: not stored
  EXPECT_EQ(store->PostFolderText(nullptr, u"0", u"x"), ORB_E_POINTER);
  EXPECT_EQ(store->PostFolderText(u"8", nullptr, u"x"), ORB_E_POINTER);
  EXPECT_EQ(store->PostDeleteFolderText(nullptr), ORB_E_POINTER);
  EXPECT_EQ(store->PostDeleteItemText(nullptr), ORB_E_POINTER);
  ASSERT_EQ(store->FlushAndWait(), S_OK);
  Peer peer = PeerOf(kStoreCalendar);
  EXPECT_EQ(
      peer.Rows("select folder_uid, name, parent_folder_uid, attributes, mime_type from "
                "folder_data order by folder_uid"),
      (std::vector<std::string>{"5|Work|0|0|text/x-vcalendar", "6|Old|5|0|NULL", "7|C|6|0|NULL"}));
  // Deleting folder 6 takes 7 and the items filed there; uid 0 is never deleted.
  ASSERT_EQ(PostText(*store, 70, 7, Event(70)), S_OK);
  ASSERT_EQ(PostText(*store, 50, 5, Event(50)), S_OK);
  EXPECT_EQ(store->PostDeleteFolder(0), S_OK);
  EXPECT_EQ(store->PostDeleteFolderText(u"6"), S_OK);
  ASSERT_EQ(store->FlushAndWait(), S_OK);
  EXPECT_EQ(peer.Rows("select folder_uid from folder_data"), std::vector<std::string>{"5"});
  EXPECT_EQ(peer.Rows("select uid from calendar_data"), std::vector<std::string>{"50"});
}

TEST_F(DBCommonTest, SyncItemsFindTheirFolderAndUid) {
  struct Case {
    const char16_t* folder;
    const char16_t* uid;
    std::string stored;  // uid|folder_uid
  };
  const Case cases[] = {
      {u"./4097/4100/12", u"1", "1|4100"},
      {u"./4097/4098/", u"2", "2|4098"},
      {u"./4097/4099/x/y", u"3", "3|4099"},
      {u"./4097/4101/", u"4", "4|4101"},
      {u"17", u"5", "5|17"},
      {u"./4097/4100", u"6", "6|0"},  // no prefix without its slash: not a number either
      {nullptr, u"7", "7|0"},
      {u"-3", u" 8x", "8|-3"},
      {u"1", u"99999999999999999999", "9223372036854775807|1"},  // saturated
      {u"1", u"-99999999999999999999", "-9223372036854775808|1"},
  };
  auto store = MakeStore(kStoreSms);
  for (const Case& c : cases) {
    std::vector<BYTE> bytes = Bytes("BEGIN:VMSG\r\nEND:VMSG\r\n");
    ASSERT_EQ(store->PostSyncItem(c.folder, c.uid, bytes, 0), S_OK);
  }
  EXPECT_EQ(store->PostSyncItem(u"1", nullptr, Bytes("x"), 0), ORB_E_POINTER);
  ASSERT_EQ(store->FlushAndWait(), S_OK);
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.stored);
  std::sort(expected.begin(), expected.end());
  auto rows = PeerOf(kStoreSms).Rows("select uid, folder_uid from sms_data");
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, expected);
}

TEST_F(DBCommonTest, DeletesCompactTheFileOnce) {
  struct Case {
    DWORD store;
    int deletes;
    bool urgent;
    DWORD compactions;
  };
  const Case cases[] = {
      {kStoreCalendar, 16, false, 1}, {kStoreCalendar, 15, false, 0},
      {kStoreCalendar, 20, true, 0},  // urgent deletes are not counted
      {kStoreSms, 3, false, 1},       {kStoreSms, 2, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.store << " " << c.deletes);
    std::error_code ec;
    fs::remove(Database(c.store), ec);
    auto store = MakeStore(c.store);
    const std::string big(3000, 'x');  // a page each: deleting them leaves free pages
    for (int i = 1; i <= 40; ++i) ASSERT_EQ(PostText(*store, i, 0, big), S_OK);
    ASSERT_EQ(store->FlushAndWait(), S_OK);
    for (int i = 1; i <= c.deletes; ++i) ASSERT_EQ(store->PostDeleteItem(i, c.urgent), S_OK);
    ASSERT_EQ(store->FlushAndWait(), S_OK);
    EXPECT_EQ(store->GetCounters().compactions, c.compactions);
    Peer peer(Database(c.store));
    if (c.compactions == 1) {
      EXPECT_EQ(peer.Rows("pragma freelist_count"), std::vector<std::string>{"0"});
    }
    // Later deletes count on: at most once in the object's life.
    for (int i = 30; i <= 40; ++i) ASSERT_EQ(store->PostDeleteItem(i, false), S_OK);
    ASSERT_EQ(store->FlushAndWait(), S_OK);
    EXPECT_EQ(store->GetCounters().compactions, c.urgent ? 0u : 1u);
  }
}

TEST_F(DBCommonTest, NotesAndMessagesAreStoredAsTheirTablesWantThem) {
  {
    auto notes = MakeStore(kStoreNotes);
    ASSERT_EQ(PostText(*notes, 1, 0, "abc"), S_OK);
    ASSERT_EQ(PostText(*notes, 2, 0, std::string("d\xC3\xA9", 3) + std::string(1, '\0')), S_OK);
    ASSERT_EQ(PostText(*notes, 3, 0, ""), S_OK);
    ASSERT_EQ(notes->FlushAndWait(), S_OK);
    EXPECT_EQ(
        PeerOf(kStoreNotes).Rows("select uid, typeof(note), note from note_data order by uid"),
        (std::vector<std::string>{"1|text|abc", "2|text|d\xC3\xA9", "3|null|NULL"}));
    struct Read {
      LONGLONG uid;
      std::string bytes;  // with the terminating zero byte
    };
    for (const Read& r : {Read{1, std::string("abc\0", 4)}, Read{2, std::string("d\xC3\xA9\0", 4)},
                          Read{3, std::string(1, '\0')}}) {
      DWORD folder = 9, length = 0;
      HeapBlock data;
      ASSERT_EQ(notes->ReadItem(r.uid, &folder, &length, &data, nullptr), S_OK);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.get()), length), r.bytes);
    }
  }
  for (bool prefix : {true, false}) {
    std::error_code ec;
    fs::remove(Database(kStoreMms), ec);
    auto mms = MakeStore(kStoreMms, nullptr, prefix);
    std::vector<BYTE> bytes = Bytes("#123456789");
    ASSERT_EQ(mms->PostItem(1, 4098, bytes, 5, false), S_OK);
    ASSERT_EQ(mms->FlushAndWait(), S_OK);
    DWORD folder = 0, length = 0, status = 0;
    HeapBlock data;
    ASSERT_EQ(mms->ReadItem(1, &folder, &length, &data, &status), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.get()), length),
              prefix ? "123456789" : "#123456789");
    EXPECT_EQ(folder, 4098u);
    EXPECT_EQ(status, 5u);
  }
}

TEST_F(DBCommonTest, TakenOverDataAndWhatPostItemChecks) {
  auto store = MakeStore(kStoreCalendar);
  const std::string event = Event(1);
  HeapBlock block = platform::HeapBlockCopy(event.size(), event.data());
  ASSERT_EQ(store->PostItem(1, 0, &block, static_cast<DWORD>(event.size()), 0, false), S_OK);
  EXPECT_FALSE(block);  // the worker owns it now
  HeapBlock small = platform::HeapBlockCopy(4, "abcd");
  EXPECT_EQ(store->PostItem(2, 0, &small, 5, 0, false), ORB_E_INVALID_ARGUMENT);
  EXPECT_TRUE(small);
  HeapBlock none;
  EXPECT_EQ(store->PostItem(3, 0, &none, 1, 0, false), ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(store->PostItem(3, 0, static_cast<HeapBlock*>(nullptr), 0, 0, false), ORB_E_POINTER);
  ASSERT_EQ(store->FlushAndWait(), S_OK);
  EXPECT_EQ(PeerOf(kStoreCalendar).Count("select uid from calendar_data"), 1);
}

// A task that fails half-way leaves nothing behind, and the batch keeps the others.
TEST_F(DBCommonTest, AFailingTaskChangesNothing) {
  struct Case {
    const char* name;
    const char* trigger;  // makes the task fail after its first statements
    std::function<void(CMOSADBCommon&)> post;
    std::vector<std::string> items;    // uid|folder_uid afterwards
    std::vector<std::string> folders;  // folder uids afterwards
    std::vector<std::string> logged;   // uid|operation of the new change-log rows
  };
  const std::vector<Case> cases = {
      {"a replaced item whose new row is refused",
       "create trigger refuse before insert on calendar_data when new.folder_uid = 9 "
       "begin select raise(abort, 'refused'); end",
       [](CMOSADBCommon& s) {
         PostText(s, 10, 0, Event(10));
         PostText(s, 1, 9, Event(100));  // deletes the old row 1, then fails
         PostText(s, 4, 0, Event(4));
         PostText(s, 2, 9, Event(200));  // likewise
         PostText(s, 11, 0, Event(11));
       },
       {"1|5", "2|6", "3|0", "4|0", "10|0", "11|0"},
       {"5", "6"},
       {"10|1", "4|1", "11|1"}},
      {"a folder whose items cannot all be deleted",
       "create trigger refuse before delete on calendar_data when old.uid = 2 "
       "begin select raise(abort, 'refused'); end",
       [](CMOSADBCommon& s) {
         s.PostDeleteFolder(5);  // deletes folders 5 and 6 and item 1, then fails at item 2
         PostText(s, 4, 0, Event(4));
       },
       {"1|5", "2|6", "3|0", "4|0"},
       {"5", "6"},
       {"4|1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(Database(kStoreCalendar), ec);
    auto store = MakeStore(kStoreCalendar);
    ASSERT_EQ(store->PostFolder(5, 0, u"A", platform::Bstr()), S_OK);
    ASSERT_EQ(store->PostFolder(6, 5, u"B", platform::Bstr()), S_OK);
    ASSERT_EQ(PostText(*store, 1, 5, Event(1)), S_OK);
    ASSERT_EQ(PostText(*store, 2, 6, Event(2)), S_OK);
    ASSERT_EQ(PostText(*store, 3, 0, Event(3)), S_OK);
    ASSERT_EQ(store->FlushAndWait(), S_OK);
    Peer peer = PeerOf(kStoreCalendar);
    const int logRows = peer.Count("select * from changelog_data_ex");
    ASSERT_EQ(peer.Exec(c.trigger), SQLITE_OK);
    c.post(*store);
    ASSERT_EQ(store->FlushAndWait(), S_OK);
    EXPECT_EQ(peer.Rows("select uid, folder_uid from calendar_data order by uid"), c.items);
    EXPECT_EQ(peer.Rows("select folder_uid from folder_data order by folder_uid"), c.folders);
    EXPECT_EQ(peer.Rows("select hex(binary_data) from calendar_data where uid=1"),
              std::vector<std::string>{Hex(Event(1))});
    // Only the tasks that went through were logged.
    EXPECT_EQ(peer.Rows("select uid, operation from changelog_data_ex where rowid > " +
                        std::to_string(logRows) + " order by rowid"),
              c.logged);
  }
}

TEST_F(DBCommonTest, GroupMembershipChangesReachTheContactsLog) {
  auto contacts = MakeStore(kStoreContacts);
  ASSERT_EQ(PostText(*contacts, 5, 0, Card("FN:Five\r\n")), S_OK);
  ASSERT_EQ(contacts->FlushAndWait(), S_OK);
  auto groups = MakeStore(kStoreContactGroups);
  Peer peer = PeerOf(kStoreContacts);
  auto memberRows = [&] {
    return peer.Rows(
        "select uid, folder_uid, operation, item from changelog_data_ex "
        "where rowid > 1 order by rowid");
  };
  ASSERT_EQ(PostText(*groups, 1, 0, Group("Friends", {5, 7})), S_OK);
  ASSERT_EQ(groups->FlushAndWait(), S_OK);
  EXPECT_EQ(memberRows(), (std::vector<std::string>{"5|0|4|3", "7|0|4|3"}));
  ASSERT_EQ(PostText(*groups, 1, 0, Group("Friends", {5, 9})), S_OK);
  ASSERT_EQ(PostText(*groups, 1, 0, Group("Friends", {5, 9})), S_OK);  // unchanged: nothing
  ASSERT_EQ(groups->PostDeleteItem(1, false), S_OK);
  ASSERT_EQ(groups->FlushAndWait(), S_OK);
  EXPECT_EQ(memberRows(), (std::vector<std::string>{"5|0|4|3", "7|0|4|3", "7|0|4|3", "9|0|4|3",
                                                    "5|0|4|3", "9|0|4|3"}));
  // A group vCard the converter rejects is not stored and touches no contact.
  ASSERT_EQ(PostText(*groups, 2, 0, "BEGIN:VCARD\r\nEND:VCARD\r\n"), S_OK);
  ASSERT_EQ(groups->FlushAndWait(), S_OK);
  EXPECT_EQ(memberRows().size(), 6u);
  EXPECT_EQ(PeerOf(kStoreContactGroups).Count("select uid from contact_group_data"), 0);
}

// Forwards every call to a scripted platform; impersonating runs a hook first.
class HookedPlatform final : public ISessionPlatform {
 public:
  HookedPlatform(ISessionPlatform& inner, std::function<void()> onImpersonate)
      : inner_(inner), onImpersonate_(std::move(onImpersonate)) {}
  bool EnumerateSessions(std::vector<TerminalSession>* s) override {
    return inner_.EnumerateSessions(s);
  }
  bool EnumerateProcesses(std::vector<ProcessEntry>* p) override {
    return inner_.EnumerateProcesses(p);
  }
  bool SnapshotProcesses(std::vector<ProcessEntry>* p) override {
    return inner_.SnapshotProcesses(p);
  }
  bool OpenProcess(DWORD id) override { return inner_.OpenProcess(id); }
  bool OpenProcessToken(DWORD id, UserToken* t) override { return inner_.OpenProcessToken(id, t); }
  bool ImpersonateLoggedOnUser(const UserToken& t) override {
    impersonations_.fetch_add(1);
    if (onImpersonate_) onImpersonate_();
    return inner_.ImpersonateLoggedOnUser(t);
  }
  bool RevertToSelf() override { return inner_.RevertToSelf(); }
  bool GetUserName(std::u16string* n) override { return inner_.GetUserName(n); }
  HRESULT GetFolderPath(SpecialFolder f, bool c, std::u16string* p) override {
    return inner_.GetFolderPath(f, c, p);
  }
  bool GetComputerName(std::u16string* n) override { return inner_.GetComputerName(n); }
  LONG CreateDirectory(std::u16string_view p) override { return inner_.CreateDirectory(p); }
  LONG FindPath(std::u16string_view p, bool* d) override { return inner_.FindPath(p, d); }
  LONG DeleteFile(std::u16string_view p) override { return inner_.DeleteFile(p); }
  LONG OpenFile(std::u16string_view p, FileOpenMode m, FileHandle* f) override {
    return inner_.OpenFile(p, m, f);
  }
  int Impersonations() const { return impersonations_.load(); }

 private:
  ISessionPlatform& inner_;
  std::function<void()> onImpersonate_;
  std::atomic<int> impersonations_{0};
};

// A file that only the user can open (here: whose folder appears only while the thread acts
// as the user) is opened while impersonating and every batch impersonates. This process works
// for the desktop user, so the file is opened as the user from the start; the idle close may
// shut it, and it is opened as the user again.
TEST_F(DBCommonTest, ADatabaseOnlyTheUserCanOpen) {
  const fs::path folder = test::DeviceFolderIn(dir_, "phone-2");
  std::atomic<bool> userMayOpen{true};
  HookedPlatform hooked(*platform_, [&] {
    if (userMayOpen.load()) fs::create_directories(folder);
  });
  CUserSession session(hooked);
  {
    CMOSADBCommon store(session);
    ASSERT_EQ(store.InitStore(kStoreCalendar, u"phone-2", false, false, 0), S_OK);
    fs::remove_all(folder);
    const int before = hooked.Impersonations();
    ASSERT_EQ(store.EnsureOpen(0), S_OK);
    EXPECT_EQ(hooked.Impersonations(), before + 1);
    ASSERT_EQ(PostText(store, 1, 0, Event(1), true), S_OK);
    ASSERT_TRUE(
        orbtest::WaitUntil([&] { return store.GetCounters().batches == 1; }, kWorkerPatience));
    EXPECT_GT(hooked.Impersonations(), before + 1);  // the batch ran as the user
    Sleep(2 * CMOSADBCommon::kIdleCloseMs);
    DWORD parent = 0, length = 0;
    HeapBlock data;
    EXPECT_EQ(store.ReadItem(1, &parent, &length, &data, nullptr), S_OK);
  }
  EXPECT_EQ(Peer(folder / "MOSACalendar.db").Count("select uid from calendar_data"), 1);

  // Not even the user can open it.
  userMayOpen.store(false);
  CMOSADBCommon store(session);
  ASSERT_EQ(store.InitStore(kStoreCalendar, u"phone-3", false, false, 0), S_OK);
  EXPECT_EQ(store.EnsureOpen(0), ORB_E_DATABASE_OPEN);
  DWORD parent = 0, length = 0;
  HeapBlock data;
  EXPECT_EQ(store.ReadItem(1, &parent, &length, &data, nullptr), ORB_E_UNEXPECTED);
}

TEST_F(DBCommonTest, FolderAndUidReads) {
  auto store = MakeStore(kStoreBookmarks);
  ASSERT_EQ(store->PostFolder(0, 0, u"\\", platform::Bstr()), S_OK);
  ASSERT_EQ(store->PostFolder(0x100000003LL, 0, u"Links", platform::Bstr()), S_OK);
  ASSERT_EQ(PostText(*store, 11, 0x100000003LL, "BEGIN:VBKM\r\nEND:VBKM\r\n"), S_OK);
  ASSERT_EQ(PostText(*store, 12, 0, "BEGIN:VBKM\r\nEND:VBKM\r\n"), S_OK);
  ASSERT_EQ(store->FlushAndWait(), S_OK);

  std::vector<LONGLONG> uids;
  ASSERT_EQ(store->GetAllItemUids(&uids), S_OK);
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<LONGLONG>{11, 12}));
  uids.clear();
  ASSERT_EQ(store->GetFolderItemUidsLocked(&uids, 0x100000003LL), S_OK);
  EXPECT_EQ(uids, std::vector<LONGLONG>{11});
  uids.clear();
  ASSERT_EQ(store->GetAllFolderUids(&uids), S_OK);
  EXPECT_EQ(uids.size(), 2u);

  DWORD parent = 9;
  platform::Bstr name;
  ASSERT_EQ(store->GetFolderInfo(0x100000003LL, &parent, &name), S_OK);
  EXPECT_EQ(parent, 0u);
  EXPECT_EQ(name.str(), u"Links");
  EXPECT_EQ(store->GetFolderInfo(4, &parent, &name), ORB_E_NOT_FOUND);
  EXPECT_EQ(store->GetFolderInfo(4, nullptr, &name), ORB_E_POINTER);
  DWORD folder = 0, length = 0;
  HeapBlock data;
  EXPECT_EQ(store->ReadItem(11, &folder, &length, &data, nullptr), S_OK);
  EXPECT_EQ(folder, 3u);  // handed out as 32 bits
  EXPECT_EQ(
      PeerOf(kStoreBookmarks).Rows("select generic_text_field from bookmark_data where uid=11"),
      std::vector<std::string>{"NULL"});
  DWORD version = 9;
  EXPECT_EQ(store->GetFileVersion(11, &version), ORB_E_NOT_SUPPORTED);

  // The idle close may come between a caller's EnsureOpen and an unlocked read: the read
  // opens the database again, and it closes again when idle.
  store->PostReset(true);
  ASSERT_TRUE(orbtest::WaitUntil([&] { return !store->IsDatabaseOpen(); }, kWorkerPatience));
  uids.clear();
  ASSERT_EQ(store->GetAllItemUids(&uids), S_OK);
  EXPECT_EQ(uids.size(), 2u);
  ASSERT_TRUE(orbtest::WaitUntil([&] { return !store->IsDatabaseOpen(); }, kWorkerPatience));
  uids.clear();
  ASSERT_EQ(store->GetAllFolderUids(&uids), S_OK);
  EXPECT_EQ(uids.size(), 2u);
  ASSERT_TRUE(orbtest::WaitUntil([&] { return !store->IsDatabaseOpen(); }, kWorkerPatience));
  ASSERT_EQ(store->GetFolderInfo(0x100000003LL, &parent, &name), S_OK);
  EXPECT_EQ(name.str(), u"Links");
  // A database no caller has opened is not opened by them.
  CMOSADBCommon unopened(*session_);
  ASSERT_EQ(unopened.InitStore(kStoreBookmarks, kPhone, false, false, 0), S_OK);
  EXPECT_EQ(unopened.GetAllItemUids(&uids), ORB_E_NOT_READY);
  EXPECT_EQ(unopened.GetFolderInfo(0x100000003LL, &parent, &name), ORB_E_NOT_READY);
  EXPECT_EQ(PeerOf(kStoreBookmarks)
                .Rows("select uid, operation, item from changelog_data_ex "
                      "order by rowid desc limit 1"),
            std::vector<std::string>{"0|8|7"});
}

}  // namespace
}  // namespace orbpim
