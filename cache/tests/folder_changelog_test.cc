// The change log's time-stamp sequence and queries, and the folder table.
#include <gtest/gtest.h>

#include "blob_handlers.h"
#include "cache_test_support.h"
#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

using test::Bytes;
using test::Peer;

// Drives a calendar handler on one database and reads its change log and folder table back with
// Peer queries, so the checks see what was really stored. The log tests add rows with fixed stamps
// and follow how the handler moves them forward, filters them and prunes them. The folder tests
// build small trees, including looped ones, and check which writes count as changes, how paths are
// built and what a delete takes along. Query results collect in lists owned by the handler, which
// the tests clear before they count again.
class FolderChangelogTest : public test::CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(h_.Open(Path("cal.db").c_str()), S_OK);
  }
  void TearDown() override {
    h_.Close();
    CacheTest::TearDown();
  }

  // Sorted by rowid to give the order of writing, which the delete test compares row by row.
  std::vector<std::string> Log() {
    return Peer(File("cal.db"))
        .Rows("select uid, folder_uid, operation, item from changelog_data_ex order by rowid");
  }
  std::vector<LONGLONG> Stamps() {
    std::vector<LONGLONG> out;
    for (const auto& s : Peer(File("cal.db")).Rows("select modified_time_stamp from changelog_data_ex"))
      out.push_back(std::stoll(s));
    return out;
  }
  // The record is local, so a stamp the handler writes back is lost here; tests that need it build
  // their own record.
  HRESULT Add(LONGLONG uid, LONGLONG stamp) {
    ChangeRecord c{uid, 0, kChangeAdded, kItemKindCalendar, stamp};
    return h_.AddChange(&c);
  }
  // Without a MIME type the field stays unset, and a stamp of 0 lets the handler take the current
  // time.
  HRESULT Folder(LONGLONG uid, LONGLONG parent, const char16_t* name, const char16_t* mime = nullptr,
                 LONGLONG stamp = 0) {
    FolderRecord f;
    f.name = platform::Bstr(name);
    if (mime) f.mimeType = platform::Bstr(mime);
    f.parentFolderUid = parent;
    f.modifiedTimeStamp = stamp;
    return h_.WriteFolder(uid, &f);
  }

  MOSACalendarDBHandler h_;
};

// A fixed base makes the expected stamps exact. It must lie well before the present, as the tests
// expect a current stamp to exceed T + 3.
constexpr LONGLONG T = 130000000000000000;

TEST_F(FolderChangelogTest, StampsStrictlyIncreasePerHandlerObject) {
  ASSERT_EQ(Add(1, T), S_OK);
  ASSERT_EQ(Add(2, T), S_OK);
  ASSERT_EQ(Add(3, T), S_OK);
  // A stamp not above the last one becomes last + 1: the second T turns into T + 1 and the third
  // into T + 2.
  EXPECT_EQ(Stamps(), (std::vector<LONGLONG>{T, T + 1, T + 2}));
  // A new object continues from the log's last row; so does this one after Close and Open.
  {
    // Opened while h_ is still open. It finds T + 2 in the last row and so stores T + 3.
    MOSACalendarDBHandler other;
    ASSERT_EQ(other.Open(Path("cal.db").c_str()), S_OK);
    ChangeRecord c{4, 0, kChangeAdded, kItemKindCalendar, T};
    ASSERT_EQ(other.AddChange(&c), S_OK);
    EXPECT_EQ(c.modifiedTimeStamp, T);  // the record keeps its own stamp
    other.Close();
  }
  EXPECT_EQ(Stamps().back(), T + 3);
  h_.Close();
  ASSERT_EQ(h_.Open(Path("cal.db").c_str()), S_OK);
  ASSERT_EQ(Add(5, T), S_OK);
  // The log now holds T + 3 twice: the increase is kept within one handler object, not across
  // objects sharing a database.
  EXPECT_EQ(Stamps().back(), T + 3);  // this object's own sequence had reached T + 2

  // Stamp 0 is now; now lies far beyond T.
  ChangeRecord now{6, 0, kChangeAdded, kItemKindCalendar, 0};
  ASSERT_EQ(h_.AddChange(&now), S_OK);
  // For stamp 0 the chosen time is written back into the record, unlike a stamp given by the
  // caller.
  EXPECT_GT(now.modifiedTimeStamp, T + 3);
  EXPECT_EQ(Stamps().back(), now.modifiedTimeStamp);
  // A clock that reads no later than the last stamp gives last + 1.
  ChangeRecord past{7, 0, kChangeAdded, kItemKindCalendar, T};
  ASSERT_EQ(h_.AddChange(&past), S_OK);
  EXPECT_EQ(Stamps().back(), now.modifiedTimeStamp + 1);
}

TEST_F(FolderChangelogTest, ChangesAndPruning) {
  ASSERT_EQ(Add(1, T), S_OK);
  ASSERT_EQ(Add(2, T + 10), S_OK);
  ASSERT_EQ(Add(1, T + 20), S_OK);

  // The lower bound is exclusive, so asking from T + 20 misses the row stamped T + 20, and an
  // empty result is reported as not found.
  EXPECT_EQ(h_.GetChanges(0, T + 20), ORB_E_NOT_FOUND);
  EXPECT_TRUE(h_.Changes().empty());
  // Uid 0 selects the changes of every uid; those above T are the rows at T + 10 and T + 20.
  ASSERT_EQ(h_.GetChanges(0, T), S_OK);
  ASSERT_EQ(h_.Changes().size(), 2u);
  EXPECT_EQ(h_.Changes()[0]->uid, 2);
  EXPECT_EQ(h_.Changes()[1]->modifiedTimeStamp, T + 20);
  EXPECT_EQ(h_.Changes()[1]->operation, kChangeAdded);
  EXPECT_EQ(h_.Changes()[1]->item, kItemKindCalendar);
  h_.Changes().clear();
  // With uid 1 only its own rows match, T and T + 20.
  ASSERT_EQ(h_.GetChanges(1, 0), S_OK);
  EXPECT_EQ(h_.Changes().size(), 2u);
  // A failing query empties the list, also of what an earlier call left.
  EXPECT_EQ(h_.GetChanges(3, 0), ORB_E_NOT_FOUND);
  EXPECT_TRUE(h_.Changes().empty());

  // Pruning is limited by uid and by an exclusive upper bound: the row at T goes, T + 10 belongs
  // to uid 2, and T + 20 is not below the bound.
  ASSERT_EQ(h_.PruneChanges(1, T + 20), S_OK);  // uid 1 below T + 20
  EXPECT_EQ(Stamps(), (std::vector<LONGLONG>{T + 10, T + 20}));
  ASSERT_EQ(h_.PruneChanges(0, T + 20), S_OK);  // keeps the row stamped T + 20
  EXPECT_EQ(Stamps(), std::vector<LONGLONG>{T + 20});
}

TEST_F(FolderChangelogTest, WritingFolders) {
  ASSERT_EQ(Folder(7, 0, u"Inbox"), S_OK);
  ASSERT_EQ(Folder(7, 0, u"Inbox"), S_OK);  // the same: nothing written
  ASSERT_EQ(Folder(7, 3, u"Inbox"), S_OK);  // a new parent alone is no change
  ASSERT_EQ(Folder(7, 0, u"Inbox", u"text/x-vcalendar"), S_OK);  // stored NULL counts as same
  Peer peer(File("cal.db"));
  // After four writes the row is still the first one, with parent 0 and no MIME type, and only one
  // log row exists.
  EXPECT_EQ(peer.Rows("select folder_uid, name, parent_folder_uid, attributes, mime_type from folder_data"),
            std::vector<std::string>{"7|Inbox|0|0|NULL"});
  EXPECT_EQ(Log(), std::vector<std::string>{"7|7|1|1"});

  // The new name makes this a change, and then the whole record is written, so the parent that was
  // ignored before is now stored as 3.
  ASSERT_EQ(Folder(7, 3, u"Renamed"), S_OK);
  EXPECT_EQ(peer.Rows("select name, parent_folder_uid from folder_data"),
            std::vector<std::string>{"Renamed|3"});
  EXPECT_EQ(Log().back(), "7|7|4|1");

  ASSERT_EQ(Folder(8, 0, u"Stamped", u"a/b", T), S_OK);
  EXPECT_EQ(peer.Rows("select modified_time_stamp, mime_type from folder_data where folder_uid=8"),
            std::vector<std::string>{std::to_string(T) + "|a/b"});
  // Here a MIME type is already stored, so a different one counts, whereas for folder 7 the stored
  // NULL matched anything. Stamp 0 replaces T by the current time.
  ASSERT_EQ(Folder(8, 0, u"Stamped", u"c/d"), S_OK);  // another MIME type is a change
  EXPECT_GT(std::stoll(peer.Rows("select modified_time_stamp from folder_data where folder_uid=8")[0]), T);

  FolderRecord nameless;
  EXPECT_EQ(h_.WriteFolder(9, &nameless), ORB_E_POINTER);
  EXPECT_EQ(h_.WriteFolder(9, nullptr), ORB_E_POINTER);

  FolderRecord read;
  ASSERT_EQ(h_.ReadFolder(8, &read), S_OK);
  EXPECT_EQ(read.name.str(), u"Stamped");
  EXPECT_EQ(read.mimeType.str(), u"c/d");
  EXPECT_EQ(h_.ReadFolder(99, &read), ORB_E_NOT_FOUND);
  // The record still held "Stamped" from the earlier read, so a failed read must clear it rather
  // than leave stale values.
  EXPECT_EQ(read.name.get(), nullptr);  // freed on failure
}

TEST_F(FolderChangelogTest, DeletingAFolderDeletesItsSubtreeAndItems) {
  ASSERT_EQ(Folder(1, 0, u"A"), S_OK);
  ASSERT_EQ(Folder(2, 1, u"B"), S_OK);
  ASSERT_EQ(Folder(3, 2, u"C"), S_OK);
  ASSERT_EQ(Folder(4, 0, u"Other"), S_OK);
  std::vector<BYTE> data = Bytes("BEGIN:VCALENDAR");
  // One item per folder: 10 to 12 lie in the chain A, B, C and 13 in the unrelated folder.
  for (auto [uid, folder] : {std::pair{10, 1}, {11, 2}, {12, 3}, {13, 4}}) {
    ItemRecord r = test::Item(uid, folder, data);
    ASSERT_EQ(h_.InsertItem(uid, &r), S_OK);
  }
  std::u16string path;
  ASSERT_EQ(h_.GetFolderPath(3, &path), S_OK);
  EXPECT_EQ(path, u"A\\B\\C");
  EXPECT_EQ(h_.GetFolderPath(99, &path), ORB_E_NOT_FOUND);
  // Lists direct children only: B is found under A, but C, one level deeper, is not.
  ASSERT_EQ(h_.ListChildFolders(1), S_OK);
  ASSERT_EQ(h_.ChildFolders().size(), 1u);
  EXPECT_EQ(h_.ChildFolders()[0]->name.str(), u"B");
  h_.ChildFolders().clear();
  // A folder without children gives not found, not success with an empty list.
  EXPECT_EQ(h_.ListChildFolders(3), ORB_E_NOT_FOUND);

  const std::size_t before = Log().size();
  ASSERT_EQ(h_.DeleteFolder(1), S_OK);
  Peer peer(File("cal.db"));
  EXPECT_EQ(peer.Rows("select folder_uid from folder_data"), std::vector<std::string>{"4"});
  EXPECT_EQ(peer.Rows("select uid from calendar_data"), std::vector<std::string>{"13"});
  std::vector<std::string> log = Log();
  // Skips the rows logged during the setup. The folders come first, parent before child, as item
  // kind 1; then their items as kind 4, each with the folder it was in. Operation 2 is the delete.
  EXPECT_EQ(std::vector<std::string>(log.begin() + before, log.end()),
            (std::vector<std::string>{"1|1|2|1", "2|2|2|1", "3|3|2|1", "10|1|2|4", "11|2|2|4",
                                      "12|3|2|4"}));
  // A later delete starts afresh (the work list was emptied).
  ASSERT_EQ(h_.DeleteFolder(4), S_OK);
  EXPECT_EQ(peer.Count("select uid from calendar_data"), 0);
}

TEST_F(FolderChangelogTest, AFolderTreeWithALoopEnds) {
  ASSERT_EQ(Folder(1, 2, u"A"), S_OK);
  ASSERT_EQ(Folder(2, 1, u"B"), S_OK);
  ASSERT_EQ(Folder(3, 3, u"Self"), S_OK);
  std::u16string path;
  ASSERT_EQ(h_.GetFolderPath(1, &path), S_OK);
  // The walk goes up from A to B, whose parent is A again, and stops there, so each name appears
  // once.
  EXPECT_EQ(path, u"B\\A");
  std::vector<LONGLONG> under;
  ASSERT_EQ(h_.CollectSubFolders(3, &under), S_OK);
  // Folder 3 is its own parent, yet it is not reported as lying under itself.
  EXPECT_TRUE(under.empty());
  // Folder 2 is both child and parent of 1, so it is deleted too, and the walk must end on meeting
  // 1 again. Folder 3 is outside that loop and stays.
  ASSERT_EQ(h_.DeleteFolder(1), S_OK);
  EXPECT_EQ(Peer(File("cal.db")).Rows("select folder_uid from folder_data"),
            std::vector<std::string>{"3"});
}

TEST_F(FolderChangelogTest, FolderUidsOfAnEmptyTable) {
  std::vector<LONGLONG> uids;
  // An empty table is a success here, unlike the child list, which reports not found.
  EXPECT_EQ(h_.GetAllFolderUids(&uids), S_OK);
  EXPECT_TRUE(uids.empty());
  // Uid 0 can be stored as a folder of its own and is then listed like the others.
  ASSERT_EQ(Folder(0, 0, u"\\"), S_OK);
  ASSERT_EQ(Folder(5, 0, u"X"), S_OK);
  EXPECT_EQ(h_.GetAllFolderUids(&uids), S_OK);
  EXPECT_EQ(uids, (std::vector<LONGLONG>{0, 5}));
}

}  // namespace
}  // namespace orbpim
