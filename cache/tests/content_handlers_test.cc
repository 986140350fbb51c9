// The blob and note handlers: insert-or-replace, the change log it writes, the readers.
#include <gtest/gtest.h>

#include "blob_handlers.h"
#include "notes_handler.h"
#include "cache_test_support.h"
#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

using test::Bytes;
using test::Peer;

class ContentHandlersTest : public test::CacheTest {
 protected:
  // Opens a new connection for each call and closes it again, so no reader stays on the file
  // between the steps. A row reads uid|folder|operation|item.
  std::vector<std::string> Log(const std::string& file) {
    return Peer(File(file)).Rows("select uid, folder_uid, operation, item from changelog_data_ex order by rowid");
  }
};

TEST_F(ContentHandlersTest, CalendarInsertOrReplace) {
  MOSACalendarDBHandler h;
  ASSERT_EQ(h.Open(Path("cal.db").c_str()), S_OK);
  std::vector<BYTE> v1 = Bytes("BEGIN:VCALENDAR 1"), v2 = Bytes("BEGIN:VCALENDAR 2");

  ItemRecord first = test::Item(1, 4, v1);
  ASSERT_EQ(h.InsertItem(1, &first), S_OK);
  EXPECT_NE(first.modifiedTimeStamp, 0);  // now, written back
  // Kept for the steps below, each of which builds a new record and so starts without a stamp.
  const LONGLONG stored = first.modifiedTimeStamp;

  struct Step {
    const char* what;
    LONGLONG folder;
    const std::vector<BYTE>* data;
    LONGLONG stamp;  // -1: the stored one
    bool rewritten;
  };
  // The order matters, as each step is compared with what the last rewriting step left. The third
  // moves the item to folder 5, so the two after it use folder 5 to differ in data or stamp alone.
  const Step steps[] = {
      {"same stamp, folder and data", 4, &v1, -1, false},
      {"no stamp, same folder and data", 4, &v1, 0, false},
      {"another folder", 5, &v1, -1, true},
      {"other data", 5, &v2, 0, true},
      {"another stamp, same content", 5, &v2, 77, true},
  };
  // Counts the row of the first insert; three of the five steps add one more, so the log ends with
  // four.
  std::size_t logRows = 1;
  for (const Step& s : steps) {
    ItemRecord r = test::Item(1, s.folder, *s.data);
    r.modifiedTimeStamp = s.stamp == -1 ? stored : s.stamp;
    ASSERT_EQ(h.InsertItem(1, &r), S_OK) << s.what;
    if (s.rewritten) ++logRows;
    std::vector<std::string> log = Log("cal.db");
    ASSERT_EQ(log.size(), logRows) << s.what;
    if (s.rewritten) {
      // Operation 4 for replaced, then item 4 for the calendar.
      EXPECT_EQ(log.back(), "1|" + std::to_string(s.folder) + "|4|4") << s.what;
    }
  }
  EXPECT_EQ(Log("cal.db").front(), "1|4|1|4");
  // Folder, data and stamp of the last step; 17 is the length of "BEGIN:VCALENDAR 2".
  EXPECT_EQ(Peer(File("cal.db")).Rows("select uid, folder_uid, binary_data_length, modified_time_stamp from calendar_data"),
            std::vector<std::string>{"1|5|17|77"});

  ItemRecord read;
  ASSERT_EQ(h.ReadItemRecord(1, &read), S_OK);
  EXPECT_EQ(read.folderUid, 5);
  ASSERT_EQ(read.dataLength, 17);
  // The string is built from pointer and length, as the data need not end with a zero byte.
  EXPECT_EQ(std::string(read.data, read.data + read.dataLength), "BEGIN:VCALENDAR 2");
  EXPECT_EQ(h.ReadItemRecord(2, &read), ORB_E_NOT_FOUND);
  ItemRecord nullData;
  // A record whose data pointer is null is answered just like a null record.
  EXPECT_EQ(h.InsertItem(2, &nullData), ORB_E_POINTER);
  EXPECT_EQ(h.InsertItem(2, nullptr), ORB_E_POINTER);
  h.Close();
}

TEST_F(ContentHandlersTest, ItemDataAndDeletes) {
  MOSASMSDBHandler h;
  ASSERT_EQ(h.Open(Path("sms.db").c_str()), S_OK);
  std::vector<BYTE> v = Bytes("BEGIN:VMSG");
  ItemRecord r = test::Item(1, 3, v);
  ASSERT_EQ(h.InsertItem(1, &r), S_OK);
  {
    Peer peer(File("sms.db"));
    // Sets only uid and folder, which leaves the blob NULL. The insert goes past the handler, so
    // it is not logged.
    ASSERT_EQ(peer.Exec("insert into sms_data (uid, folder_uid) values (2, 3)"), SQLITE_OK);
  }
  // Starts at 1 so that the failed read below can show that it sets the length to 0.
  DWORD length = 1;
  HeapBlock data;
  ASSERT_EQ(h.ReadItemData(1, &length, &data, 0), S_OK);
  EXPECT_EQ(length, v.size());
  EXPECT_EQ(std::string(data.get(), data.get() + length), "BEGIN:VMSG");
  EXPECT_EQ(h.ReadItemData(2, &length, &data, 0), ORB_E_NOT_FOUND);  // NULL blob
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(data);
  EXPECT_EQ(h.ReadItemData(9, &length, &data, 0), ORB_E_NOT_FOUND);

  std::vector<BYTE> updated = Bytes("BEGIN:VMSG updated");
  // A length of 0, null data and an unknown uid are each refused with a code of their own, and
  // none of the three leaves a log row.
  EXPECT_EQ(h.UpdateItemData(1, 0, updated.data(), 0), ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(h.UpdateItemData(1, 5, nullptr, 0), ORB_E_POINTER);
  EXPECT_EQ(h.UpdateItemData(9, 5, updated.data(), 0), ORB_E_NOT_FOUND);
  ASSERT_EQ(h.UpdateItemData(1, static_cast<DWORD>(updated.size()), updated.data(), 0), S_OK);
  ASSERT_EQ(h.ReadItemData(1, &length, &data, 0), S_OK);
  EXPECT_EQ(length, updated.size());
  // release() gives up the block, so FreeItemData is its only owner; otherwise it would be freed a
  // second time when data is destroyed.
  EXPECT_EQ(h.FreeItemData(data.release()), S_OK);
  EXPECT_EQ(h.FreeItemData(nullptr), S_OK);

  EXPECT_EQ(h.DeleteItem(9, true), ORB_E_NOT_FOUND);
  ASSERT_EQ(h.DeleteItem(1, true), S_OK);
  ASSERT_EQ(h.DeleteItem(2, false), S_OK);
  // Added, updated and deleted, all for item 1. Nothing tells of item 2: it came in through the
  // second connection and was deleted with false.
  EXPECT_EQ(Log("sms.db"), (std::vector<std::string>{"1|3|1|5", "1|3|4|5", "1|3|2|5"}));
  std::vector<LONGLONG> uids;
  ASSERT_EQ(h.GetAllItemUids(&uids), S_OK);
  EXPECT_TRUE(uids.empty());

  // The record still carries the stamp of its first insert, which does not matter as its row is
  // gone.
  ASSERT_EQ(h.InsertItem(1, &r), S_OK);
  ASSERT_EQ(h.DeleteAll(), S_OK);
  Peer peer(File("sms.db"));
  // DeleteAll also empties the folder table and the change log, and leaves no log row about
  // itself.
  EXPECT_EQ(peer.Count("select * from sms_data") + peer.Count("select * from changelog_data_ex") +
                peer.Count("select * from folder_data"),
            0);
  h.Close();
}

TEST_F(ContentHandlersTest, OversizedStoredLengthIsNotCopied) {
  MOSACalendarDBHandler h;
  ASSERT_EQ(h.Open(Path("cal.db").c_str()), S_OK);
  {
    Peer peer(File("cal.db"));
    // Both blobs have 2 bytes, but the rows claim 16777215 and 99. The handler is passed by
    // because it would store the true length.
    ASSERT_EQ(peer.Exec("insert into calendar_data values (1, 0, 16777215, x'0102', 5);"
                        "insert into calendar_data values (2, 0, 99, x'0102', 5);"),
              SQLITE_OK);
  }
  ItemRecord r;
  // The claimed length is too large, yet the read succeeds and just brings no data.
  ASSERT_EQ(h.ReadItemRecord(1, &r), S_OK);
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.dataLength, 0);
  // A stored length that is larger than the blob: the record tells the bytes it holds.
  ASSERT_EQ(h.ReadItemRecord(2, &r), S_OK);
  EXPECT_EQ(r.dataLength, 2);
  h.Close();
}

TEST_F(ContentHandlersTest, MmsWithOtherBytesOfTheSameLengthIsNotRewritten) {
  MOSAMMSDBHandler h;
  ASSERT_EQ(h.Open(Path("mms.db").c_str()), S_OK);
  std::vector<BYTE> a = Bytes("aaaa"), b = Bytes("bbbb");
  MmsRecord m;
  // test::Item returns a plain ItemRecord, so only the base part is assigned and the status is set
  // on its own.
  static_cast<ItemRecord&>(m) = test::Item(1, 2, a);
  m.status = 5;
  ASSERT_EQ(h.InsertItem(1, &m), S_OK);
  MmsRecord same;
  static_cast<ItemRecord&>(same) = test::Item(1, 2, b);
  same.status = 5;
  ASSERT_EQ(h.InsertItem(1, &same), S_OK);
  // Folder, status and length agree, so the insert succeeds but writes nothing, although the bytes
  // differ.
  EXPECT_EQ(Log("mms.db").size(), 1u);
  MmsRecord otherStatus;
  static_cast<ItemRecord&>(otherStatus) = test::Item(1, 2, b);
  otherStatus.status = 4;
  // The other status forces the rewrite, and with it the new bytes "bbbb" reach the row.
  ASSERT_EQ(h.InsertItem(1, &otherStatus), S_OK);
  EXPECT_EQ(Log("mms.db").back(), "1|2|4|6");
  MmsRecord read;
  ASSERT_EQ(h.ReadItemRecord(1, &read), S_OK);
  EXPECT_EQ(read.status, 4u);
  EXPECT_EQ(std::string(read.data, read.data + read.dataLength), "bbbb");
  h.Close();
}

TEST_F(ContentHandlersTest, BookmarksAndLandmarksKeepTheirTexts) {
  MOSABookmarkDBHandler bookmarks;
  MOSAGenericFileDBHandler landmarks;
  ASSERT_EQ(bookmarks.Open(Path("bm.db").c_str()), S_OK);
  ASSERT_EQ(landmarks.Open(Path("lm.db").c_str()), S_OK);
  std::vector<BYTE> v = Bytes("BEGIN:VBKM");
  BookmarkRecord b;
  static_cast<ItemRecord&>(b) = test::Item(1, 0, v);
  ASSERT_EQ(bookmarks.InsertItem(1, &b), S_OK);  // no generic text: NULL
  BookmarkRecord b2;
  static_cast<ItemRecord&>(b2) = test::Item(2, 0, v);
  b2.genericText = platform::Bstr(u"http://x");
  ASSERT_EQ(bookmarks.InsertItem(2, &b2), S_OK);
  EXPECT_EQ(Peer(File("bm.db")).Rows("select generic_text_field from bookmark_data order by uid"),
            (std::vector<std::string>{"NULL", "http://x"}));
  BookmarkRecord readB;
  ASSERT_EQ(bookmarks.ReadItemRecord(2, &readB), S_OK);
  EXPECT_EQ(readB.genericText.str(), u"http://x");

  GenericFileRecord g;
  static_cast<ItemRecord&>(g) = test::Item(1, 0, v);
  g.mimeType = platform::Bstr(u"application/vnd.nokia.landmarkcollection+xml");
  ASSERT_EQ(landmarks.InsertItem(1, &g), S_OK);
  GenericFileRecord readG;
  ASSERT_EQ(landmarks.ReadItemRecord(1, &readG), S_OK);
  // The generic text was never set; it is stored as NULL and comes back as a null text, not an
  // empty one.
  EXPECT_EQ(readG.genericText.get(), nullptr);
  EXPECT_EQ(readG.mimeType.str(), u"application/vnd.nokia.landmarkcollection+xml");
  // Item 2 is the kind logged for this handler.
  EXPECT_EQ(Log("lm.db"), std::vector<std::string>{"1|0|1|2"});
  bookmarks.Close();
  landmarks.Close();
}

TEST_F(ContentHandlersTest, Notes) {
  MOSANotesDBHandler h;
  ASSERT_EQ(h.Open(Path("notes.db").c_str()), S_OK);
  NoteRecord n;
  n.folderUid = 1;
  n.note = platform::Bstr(u"Buy milk");
  ASSERT_EQ(h.InsertItem(1, &n), S_OK);
  // Has no stamp, so only folder and text are compared, and both match the stored row.
  NoteRecord same;
  same.folderUid = 1;
  same.note = platform::Bstr(u"Buy milk");
  ASSERT_EQ(h.InsertItem(1, &same), S_OK);
  NoteRecord otherCase;
  otherCase.folderUid = 1;
  otherCase.note = platform::Bstr(u"buy milk");
  // Differs in one capital letter, which is enough for a rewrite because the texts are compared
  // exactly.
  ASSERT_EQ(h.InsertItem(1, &otherCase), S_OK);
  NoteRecord empty;  // a null note
  ASSERT_EQ(h.InsertItem(2, &empty), S_OK);
  NoteRecord emptyAgain;
  ASSERT_EQ(h.InsertItem(2, &emptyAgain), S_OK);
  // Five inserts leave three rows: note 1 added, its repeat skipped, the other spelling replaced,
  // note 2 added, and its repeat skipped because a stored NULL equals a null text.
  EXPECT_EQ(Log("notes.db"), (std::vector<std::string>{"1|1|1|8", "1|1|4|8", "2|0|1|8"}));

  NoteRecord read;
  ASSERT_EQ(h.ReadItemRecord(1, &read), S_OK);
  EXPECT_EQ(read.note.str(), u"buy milk");
  ASSERT_EQ(h.ReadItemRecord(2, &read), S_OK);
  // The record still held "buy milk" from the read before, so this also shows that an old text is
  // cleared.
  EXPECT_EQ(read.note.get(), nullptr);
  EXPECT_EQ(h.ReadItemRecord(3, &read), ORB_E_NOT_FOUND);

  DWORD length = 0;
  HeapBlock data;
  std::vector<BYTE> v = Bytes("x");
  // Note 1 exists at this point, so the refusal is about the operation and not about a missing
  // row.
  EXPECT_EQ(h.ReadItemData(1, &length, &data, 0), ORB_E_NOT_SUPPORTED);
  EXPECT_EQ(h.UpdateItemData(1, 1, v.data(), 0), ORB_E_NOT_SUPPORTED);
  EXPECT_EQ(h.FreeItemData(nullptr), ORB_E_NOT_SUPPORTED);
  ASSERT_EQ(h.DeleteItem(1, true), S_OK);
  // The delete is logged with the folder of the row, 1, although the caller passed only the uid.
  EXPECT_EQ(Log("notes.db").back(), "1|1|2|8");
  h.Close();
}

}  // namespace
}  // namespace orbpim
