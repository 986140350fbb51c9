// The media files handler: when a stored file counts as changed, and whether it is logged.
#include <gtest/gtest.h>

#include <functional>

#include "files_handler.h"
#include "cache_test_support.h"
#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

using test::CacheTest;

using test::Peer;

// Stores media records through a handler, reads the effect back with Peer queries on the same
// database file, and compares it with what the handler promised. The central test inserts a
// baseline record and then a slightly altered one under the same uid, and watches the row's time
// stamp and the number of change log rows. Further tests cover the readers, the access to single
// blobs by part number, and a handler built without a change log.
HeapBlock Block(std::string_view bytes) { return platform::HeapBlockCopy(bytes.size(), bytes.data()); }

// Two calls with the same folder give equal records, so a case differs from its baseline only by
// what it changes. The metadata length of 4 matches the block "meta"; a case that swaps the block
// for a longer one must set the length too.
MediaRecord Song(LONGLONG folder) {
  MediaRecord r;
  r.folderUid = folder;
  r.version = 3;
  r.fileName = platform::Bstr(u"a.mp3");
  r.devicePath = platform::Bstr(u"E:\\Music");
  r.fileSize = 1000;
  r.modifiedTime = 500;
  r.attributes = 0x700;
  r.metadataLength = 4;
  r.metadata = Block("meta");
  return r;
}

class FilesTest : public test::CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(h_.Open(Path("files.db").c_str()), S_OK);
  }
  void TearDown() override {
    h_.Close();
    CacheTest::TearDown();
  }
  // Counts the whole log whatever the uid, so callers compare a count taken before a step with one
  // taken after it.
  int LogRows() { return Peer(File("files.db")).Count("select * from changelog_data_ex"); }
  std::string Stamp() { return Peer(File("files.db")).Rows("select modified_time_stamp from files_data")[0]; }

  // True turns the change log on; a handler built with false leaves the log table empty.
  MOSAFilesDBHandler h_{true};
};

TEST_F(FilesTest, ChangedLoggedOrQuiet) {
  // kUnchanged means the stored stamp stays, kQuiet that the stamp moves without a log row, and
  // kLogged that the stamp moves and one row is added.
  enum Outcome { kUnchanged, kQuiet, kLogged };
  struct Case {
    const char* what;
    // The folder takes part in the decision: a new name goes unnoticed in folder 1 but is logged
    // in folder 2, and new metadata is logged in folder 1 but quiet in 10 and 11.
    LONGLONG folder;
    std::function<void(MediaRecord&)> change;
    Outcome outcome;
  };
  const Case cases[] = {
      {"nothing", 1, [](MediaRecord&) {}, kUnchanged},
      {"version", 1, [](MediaRecord& r) { r.version = 4; }, kLogged},
      {"size", 1, [](MediaRecord& r) { r.fileSize = 1; }, kLogged},
      {"modified time", 1, [](MediaRecord& r) { r.modifiedTime = 1; }, kLogged},
      {"folder", 1, [](MediaRecord& r) { r.folderUid = 10; }, kLogged},
      {"name in songs", 1, [](MediaRecord& r) { r.fileName = platform::Bstr(u"b.mp3"); }, kUnchanged},
      {"name in playlists", 2, [](MediaRecord& r) { r.fileName = platform::Bstr(u"b.m3u"); }, kLogged},
      {"file data length", 1, [](MediaRecord& r) { r.fileDataLength = 2; r.fileData = Block("xy"); },
       kQuiet},
      {"metadata length in images", 10, [](MediaRecord& r) { r.metadata = Block("metadata"); r.metadataLength = 8; },
       kQuiet},
      {"metadata bytes in videos", 11, [](MediaRecord& r) { r.metadata = Block("META"); }, kQuiet},
      {"metadata length in songs", 1, [](MediaRecord& r) { r.metadata = Block("metadata"); r.metadataLength = 8; },
       kLogged},
      {"metadata bytes in songs", 1, [](MediaRecord& r) { r.metadata = Block("META"); }, kLogged},
  };
  // Each case has a row of its own, so no case inherits what an earlier one stored.
  LONGLONG uid = 1;
  for (const Case& c : cases) {
    MediaRecord first = Song(c.folder);
    ASSERT_EQ(h_.InsertItem(uid, &first), S_OK) << c.what;
    // Taken after the first insert, because adding the row is itself logged and must not count for
    // the case.
    const int logBefore = LogRows();
    const std::string stampBefore = Peer(File("files.db")).Rows("select modified_time_stamp from files_data where uid=" + std::to_string(uid))[0];
    // Lets the clock move on; otherwise a rewritten row could carry the same stamp and pass for
    // unchanged.
    Sleep(10);
    MediaRecord second = Song(c.folder);
    c.change(second);
    ASSERT_EQ(h_.InsertItem(uid, &second), S_OK) << c.what;
    const std::string stampAfter = Peer(File("files.db")).Rows("select modified_time_stamp from files_data where uid=" + std::to_string(uid))[0];
    EXPECT_EQ(stampAfter != stampBefore, c.outcome != kUnchanged) << c.what;
    EXPECT_EQ(LogRows() - logBefore, c.outcome == kLogged ? 1 : 0) << c.what;
    ++uid;
  }
  // In songs of version 0 a new metadata length is a quiet change.
  MediaRecord zero = Song(1);
  // Both records have version 0, so the metadata is the only difference. The same change at
  // version 3 is logged in the table above.
  zero.version = 0;
  ASSERT_EQ(h_.InsertItem(100, &zero), S_OK);
  const int logBefore = LogRows();
  MediaRecord zeroLonger = Song(1);
  zeroLonger.version = 0;
  zeroLonger.metadata = Block("metadata");
  zeroLonger.metadataLength = 8;
  ASSERT_EQ(h_.InsertItem(100, &zeroLonger), S_OK);
  EXPECT_EQ(LogRows(), logBefore);
}

TEST_F(FilesTest, ReadersAndParts) {
  MediaRecord r = Song(10);
  r.fileType = platform::Bstr(u"image/jpeg");
  r.pcPath = platform::Bstr(u"/tmp/a.jpg");
  r.fileDataLength = 3;
  r.fileData = Block("JPG");
  ASSERT_EQ(h_.InsertItem(1, &r), S_OK);
  // Reads as uid 1, folder 10, operation 1 for an added row, item 2.
  EXPECT_EQ(Peer(File("files.db")).Rows("select uid, folder_uid, operation, item from changelog_data_ex"),
            std::vector<std::string>{"1|10|1|2"});

  MediaRecord full;
  ASSERT_EQ(h_.ReadItemRecord(1, &full), S_OK);
  EXPECT_EQ(full.fileType.str(), u"image/jpeg");
  EXPECT_EQ(full.pcPath.str(), u"/tmp/a.jpg");
  EXPECT_EQ(full.metadataLength, 4);
  EXPECT_EQ(full.fileDataLength, 3);
  EXPECT_FALSE(full.metadata);  // the full reader reads no blobs
  MediaRecord brief;
  ASSERT_EQ(h_.ReadShortRecord(1, &brief, true), S_OK);
  ASSERT_TRUE(brief.metadata);
  EXPECT_EQ(std::string(brief.metadata.get(), brief.metadata.get() + 4), "meta");
  // The short reader leaves the file type null although the row has one.
  EXPECT_EQ(brief.fileType.get(), nullptr);
  EXPECT_EQ(h_.ReadShortRecord(2, &brief, false), ORB_E_NOT_FOUND);

  DWORD length = 0;
  HeapBlock data;
  // Part 1 is the file data and part 2 the metadata; other numbers, such as 3, are refused.
  ASSERT_EQ(h_.ReadItemData(1, &length, &data, 1), S_OK);
  EXPECT_EQ(std::string(data.get(), data.get() + length), "JPG");
  ASSERT_EQ(h_.ReadItemData(1, &length, &data, 2), S_OK);
  EXPECT_EQ(std::string(data.get(), data.get() + length), "meta");
  EXPECT_EQ(h_.ReadItemData(1, &length, &data, 3), ORB_E_INVALID_ARGUMENT);
  std::string newMeta = "new metadata";
  EXPECT_EQ(h_.UpdateItemData(2, 3, reinterpret_cast<const BYTE*>(newMeta.data()), 2), ORB_E_NOT_FOUND);
  ASSERT_EQ(h_.UpdateItemData(1, static_cast<DWORD>(newMeta.size()),
                              reinterpret_cast<const BYTE*>(newMeta.data()), 2),
            S_OK);
  // An update of one part is logged as operation 4 with folder 0, not with the row's folder 10.
  EXPECT_EQ(Peer(File("files.db")).Rows("select uid, folder_uid, operation from changelog_data_ex").back(),
            "1|0|4");

  MediaRecord lying = Song(1);
  lying.metadataLength = 1000;  // more than its block holds
  // The block holds 4 bytes, so a claimed length of 1000 is refused instead of being read past its
  // end.
  EXPECT_EQ(h_.InsertItem(2, &lying), ORB_E_INVALID_ARGUMENT);
}

// Uses the plain fixture, since the handler in FilesTest always logs.
TEST_F(CacheTest, FilesWithoutAChangeLog) {
  MOSAFilesDBHandler h(false);
  ASSERT_EQ(h.Open(Path("files.db").c_str()), S_OK);
  MediaRecord r = Song(1);
  ASSERT_EQ(h.InsertItem(1, &r), S_OK);
  ASSERT_EQ(h.DeleteItem(1, true), S_OK);
  EXPECT_EQ(h.DeleteItem(1, true), S_OK);  // a missing row is no error here
  EXPECT_EQ(Peer(File("files.db")).Count("select * from changelog_data_ex"), 0);
  h.Close();
}

}  // namespace
}  // namespace orbpim
