// The media-file operations of the data store common layer, over a metadata codec whose
// blobs are easy to read: "I" + a presence byte + thumbnail bytes is an image, "A..." another
// kind, "E" + four code bytes an error marker.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/store_ids.h"
#include "cache/db_common.h"
#include "db_common_test_support.h"
#include "orbpim/result_codes.h"
#include "platform/coding.h"

namespace orbpim {
namespace {

using test::DBCommonTest;
using test::Peer;

// The code is written low byte first after the letter, so a marker is exactly five bytes:
// 0x80004005 becomes 'E' 05 40 00 80. InspectImageMetadata copies those four bytes straight back
// into a DWORD, so the order here has to match a little-endian host. The cast to an unsigned type
// keeps the shifts free of sign bits.
std::string Marker(HRESULT code) {
  std::string blob = "E";
  const auto v = static_cast<DWORD>(code);
  for (int shift = 0; shift < 32; shift += 8) blob += static_cast<char>((v >> shift) & 0xFF);
  return blob;
}

// The presence byte is appended as a single char, so a zero becomes a real byte of the string and
// does not end it. Image("") is two bytes, present with an empty thumbnail; Image("", false) is
// also two bytes but says there is no thumbnail. The tests rely on that difference.
std::string Image(const std::string& thumbnail, bool present = true) {
  return std::string("I") + (present ? '\1' : '\0') + thumbnail;
}

// Digits are upper case because the results are compared with SQLite's hex(), which returns upper
// case. Reading through unsigned char keeps bytes from 0x80 up from giving a negative index; 'h'
// gives "68".
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A codec whose outcome the test scripts through its public fields. They are plain members with no
// locking, so a test sets them before it posts a record and reads the count after FlushAndWait has
// returned.
class FakeCodec final : public IMediaMetadataCodec {
 public:
  HRESULT extractResult = S_OK;
  // Matters only when extractResult is a failure. It decides whether the failing extraction leaves
  // its own marker in the record or leaves the metadata empty, so that the store has to ask
  // MakeErrorMetadata for one.
  bool extractLeavesMarker = false;
  int extractions = 0;

  // Success stores "A" plus the number of file bytes the codec was handed, so a stored "A10" shows
  // that extraction ran on a 10-byte head. Every call is counted, failing ones too, which lets a
  // test prove that extraction was skipped.
  HRESULT ExtractRecordMetadata(MediaRecord* record) override {
    ++extractions;
    if (SUCCEEDED(extractResult)) {
      Set(record, "A" + std::to_string(record->fileDataLength));
    } else if (extractLeavesMarker) {
      Set(record, Marker(extractResult));
    }
    return extractResult;
  }
  // Builds the same bytes as a failing extraction that leaves its marker, so a test expects one
  // stored form whichever of the two paths produced it.
  HRESULT MakeErrorMetadata(HRESULT failure, std::vector<BYTE>* blob) override {
    const std::string marker = Marker(failure);
    blob->assign(marker.begin(), marker.end());
    return S_OK;
  }
  // The reported length leaves out the letter and the presence byte, so Image("abc"), five bytes,
  // gives length 3. A blob that is empty, cut short or starts with an unknown letter gives
  // ORB_E_UNEXPECTED, which is how the "?" rows of the tests become undecodable metadata.
  HRESULT InspectImageMetadata(std::span<const BYTE> blob, ImageThumbnailInfo* info) override {
    if (blob.empty()) return ORB_E_UNEXPECTED;
    switch (blob[0]) {
      case 'I':
        if (blob.size() < 2) return ORB_E_UNEXPECTED;
        info->present = blob[1] != 0;
        info->length = static_cast<DWORD>(blob.size() - 2);
        return S_OK;
      case 'A':
        return ORB_E_WRONG_FORMAT;
      // The failure stored in the marker comes back as this call's own result.
      // Marker(ORB_E_WRONG_FORMAT) therefore looks the same to the caller as an "A" blob. The size
      // must be exactly five before the four code bytes are copied.
      case 'E': {
        if (blob.size() != 5) return ORB_E_UNEXPECTED;
        DWORD code = 0;
        std::memcpy(&code, blob.data() + 1, 4);
        return static_cast<HRESULT>(code);
      }
      default:
        return ORB_E_UNEXPECTED;
    }
  }
  HRESULT ReplaceImageThumbnail(std::span<const BYTE> blob, std::span<const BYTE> thumbnail,
                                std::vector<BYTE>* out) override {
    // An empty blob is accepted, so a row without metadata can still be turned into an image
    // record. Other kinds are refused and out is left as it was. The new record has its presence
    // byte set to 1 even if the old one said 0.
    if (!blob.empty() && blob[0] != 'I') return ORB_E_WRONG_FORMAT;
    *out = {'I', 1};
    out->insert(out->end(), thumbnail.begin(), thumbnail.end());
    return S_OK;
  }

  // Sets block and length together, so that they agree. It is static because Record fills in
  // metadata without having a codec at hand.
  static void Set(MediaRecord* record, const std::string& blob) {
    record->metadata = platform::HeapBlockCopy(blob.size(), blob.data());
    record->metadataLength = static_cast<LONGLONG>(blob.size());
  }
};

struct FileSpec {
  // Cases are written as braced lists, so the argument order is what gives each value its meaning.
  // The size is stated separately from the data: a size of 1000 with a 10-byte string describes a
  // file of which only the head is held, and several rules under test turn on that difference.
  FileSpec(LONGLONG folder, std::u16string name, std::u16string path, LONGLONG size,
           std::string data = {}, std::string metadata = {}, LONGLONG modified = 0)
      : folder(folder),
        name(std::move(name)),
        path(std::move(path)),
        size(size),
        data(std::move(data)),
        metadata(std::move(metadata)),
        modified(modified) {}
  LONGLONG folder;
  std::u16string name;
  std::u16string path;
  LONGLONG size;
  std::string data;      // file data (none when empty)
  std::string metadata;  // none when empty
  LONGLONG modified;
};

// The item uid is not set here; tests pass it to PostFileRecord. Empty data or metadata leaves the
// block and its length at their defaults, which is how a case says "none".
std::unique_ptr<MediaRecord> Record(const FileSpec& spec) {
  auto r = std::make_unique<MediaRecord>();
  r->folderUid = spec.folder;
  r->fileName = platform::Bstr(spec.name);
  r->devicePath = platform::Bstr(spec.path);
  r->fileSize = spec.size;
  r->modifiedTime = spec.modified;
  if (!spec.data.empty()) {
    r->fileData = platform::HeapBlockCopy(spec.data.size(), spec.data.data());
    r->fileDataLength = static_cast<LONGLONG>(spec.data.size());
  }
  if (!spec.metadata.empty()) FakeCodec::Set(r.get(), spec.metadata);
  return r;
}

// A row written straight into files_data, as another version of the component may have.
std::string RowSql(LONGLONG uid, const FileSpec& spec, LONGLONG attributes = 0) {
  // An empty string becomes NULL, not a zero-length blob, and the length column follows suit. A
  // row can thus be told apart as having no metadata at all.
  auto blob = [](const std::string& b) {
    return b.empty() ? std::string("NULL") : "x'" + Hex(b) + "'";
  };
  auto length = [](const std::string& b) {
    return b.empty() ? std::string("NULL") : std::to_string(b.size());
  };
  // The two length columns are taken from the strings themselves, while file_size comes from the
  // spec, so a row can claim 200 bytes and hold 150. The values must stay in the order of the
  // column list.
  return "insert into files_data (uid, folder_uid, version, file_name, file_path_device, "
         "file_size, file_modified_time, file_attributes, meta_data_len, meta_data, "
         "file_data_len, file_data) values (" +
         std::to_string(uid) + "," + std::to_string(spec.folder) + ",0,'" +
         platform::Utf16ToUtf8(spec.name) + "','" + platform::Utf16ToUtf8(spec.path) + "'," +
         std::to_string(spec.size) + "," + std::to_string(spec.modified) + "," +
         std::to_string(attributes) + "," + length(spec.metadata) + "," + blob(spec.metadata) +
         "," + length(spec.data) + "," + blob(spec.data) + ")";
}

// A variant that cannot be read is recorded as a test failure, but the function still returns, so
// the caller's own comparison runs as well.
std::string ToString(const platform::Variant& v) {
  std::vector<BYTE> bytes;
  EXPECT_EQ(platform::ReadByteArrayVariant(*v, bytes), S_OK);
  return std::string(bytes.begin(), bytes.end());
}

class DBCommonMediaTest : public DBCommonTest {
 protected:
  // The base fixture has to be set up before MakeStore is called. The store is handed a pointer to
  // codec_, which therefore must outlive it.
  void SetUp() override {
    DBCommonTest::SetUp();
    store_ = MakeStore(kStoreFilesAndMedia, &codec_);
  }
  // The store goes first, while the codec and the base fixture it was made with still exist.
  void TearDown() override {
    store_.reset();
    DBCommonTest::TearDown();
  }
  Peer peer() const { return PeerOf(kStoreFilesAndMedia); }

  FakeCodec codec_;
  std::unique_ptr<CMOSADBCommon> store_;
};

// Extraction happens when a record brings file data but no metadata. The data is then kept only
// for a whole image: 50 of 50 bytes in folder 10 stays, 50 of 100 does not, nor does a song's
// head. With metadata supplied, the data is stored untouched, even 10 bytes of 1000.
TEST_F(DBCommonMediaTest, FileRecordsGetTheirMetadataOnTheWorker) {
  struct Case {
    const char* what;
    FileSpec spec;
    HRESULT extract;
    bool codecLeavesMarker;
    std::string metadata;  // as stored
    std::string fileDataLength;
    int extractions;
  };
  const std::string head(10, 'h');
  const std::string image(50, 'j');
  // clang-format off
  const Case cases[] = {
      {"a song's head", {1, u"s.mp3", u"\\M", 1000, head}, S_OK, false, "A10", "NULL", 1},
      {"a whole image is kept", {10, u"i.jpg", u"\\I", 50, image}, S_OK, false, "A50", "50", 1},
      {"a partial image is not", {10, u"p.jpg", u"\\I", 100, image}, S_OK, false, "A50", "NULL", 1},
      {"the extractor's own marker", {1, u"m.mp3", u"\\M", 1000, head},
       ORB_E_NOT_FOUND, true, Marker(ORB_E_NOT_FOUND), "NULL", 1},
      {"a marker for a failure without one", {1, u"u.mp3", u"\\M", 1000, head},
       ORB_E_UNEXPECTED, false, Marker(ORB_E_UNEXPECTED), "NULL", 1},
      {"metadata given: nothing extracted, data kept", {1, u"g.mp3", u"\\M", 1000, head, "Agiven"},
       S_OK, false, "Agiven", "10", 0},
      {"no file data: nothing to extract", {1, u"n.mp3", u"\\M", 1000, ""},
       S_OK, false, "", "NULL", 0},
  };
  // clang-format on

  LONGLONG uid = 0;
  // Each case is flushed before the next one changes the codec's fields; otherwise a record could
  // be processed under another case's script. The counter is reset each time so that it covers one
  // record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    codec_.extractResult = c.extract;
    codec_.extractLeavesMarker = c.codecLeavesMarker;
    codec_.extractions = 0;
    ASSERT_EQ(store_->PostFileRecord(++uid, c.spec.folder, Record(c.spec)), S_OK);
    ASSERT_EQ(store_->FlushAndWait(), S_OK);
    EXPECT_EQ(codec_.extractions, c.extractions);
    EXPECT_EQ(peer().Rows("select ifnull(hex(meta_data), ''), ifnull(file_data_len, 'NULL') "
                          "from files_data where uid=" +
                          std::to_string(uid)),
              std::vector<std::string>{Hex(c.metadata) + "|" + c.fileDataLength});
  }
  // A length that claims metadata without any bytes is not stored.
  auto broken = Record({1, u"b.mp3", u"\\M", 1000, "", ""});
  // The post itself succeeds here, and the record is dropped later, so the missing row can be
  // checked only after a flush. A null record, in contrast, is refused by the post at once.
  broken->metadataLength = 5;
  ASSERT_EQ(store_->PostFileRecord(99, 1, std::move(broken)), S_OK);
  EXPECT_EQ(store_->PostFileRecord(98, 1, nullptr), ORB_E_POINTER);
  ASSERT_EQ(store_->FlushAndWait(), S_OK);
  EXPECT_EQ(peer().Count("select uid from files_data where uid=99"), 0);
  // Logged as additions in the store's own change log.
  EXPECT_EQ(peer().Count("select uid from changelog_data_ex where operation=1 and item=2"), uid);
}

TEST_F(DBCommonMediaTest, CopyingAFileRecord) {
  ASSERT_EQ(
      store_->PostFileRecord(1, 10, Record({10, u"a.jpg", u"\\Images", 4, "abcd", Image("x")})),
      S_OK);
  ASSERT_EQ(store_->PostFileRecord(2, 1, Record({1, u"b.mp3", u"\\Music", 100, "efgh", "A"})),
            S_OK);
  ASSERT_EQ(store_->FlushAndWait(), S_OK);

  // Renamed: the old row goes; the whole image goes along.
  ASSERT_EQ(store_->CopyFileRecord(false, 1, u"a.jpg", u"\\Images", 3, u"c.jpg", u"\\New", false),
            S_OK);
  // Copied: the source stays; a head of the file is not carried over.
  ASSERT_EQ(store_->CopyFileRecord(true, 2, u"b.mp3", u"\\Music", 4, u"d.mp3", u"\\Music", true),
            S_OK);
  ASSERT_EQ(store_->FlushAndWait(), S_OK);
  // Row 1 is gone, and row 3 has its folder, size, metadata and all 4 of 4 bytes. Row 4 comes from
  // a source holding 4 of 100 bytes, so its data is NULL, which hex() shows as an empty string
  // after the last bar.
  EXPECT_EQ(peer().Rows("select uid, folder_uid, file_name, file_path_device, file_size, "
                        "hex(meta_data), hex(file_data) from files_data order by uid"),
            (std::vector<std::string>{"2|1|b.mp3|\\Music|100|41|65666768",
                                      "3|10|c.jpg|\\New|4|" + Hex(Image("x")) + "|61626364",
                                      "4|1|d.mp3|\\Music|100|41|"}));

  struct Refusal {
    LONGLONG oldUid;
    std::u16string name, path;
    LONGLONG newUid;
    HRESULT expected;
  };
  const Refusal refusals[] = {
      {2, u"B.mp3", u"\\Music", 5, ORB_E_MEDIA_ROW_MISMATCH},  // names compare exactly
      {2, u"b.mp3", u"\\music", 5, ORB_E_MEDIA_ROW_MISMATCH},
      {9, u"b.mp3", u"\\Music", 5, ORB_E_MEDIA_ROW_MISMATCH},  // no such row
      {0, u"b.mp3", u"\\Music", 5, ORB_E_UNEXPECTED},
      {2, u"b.mp3", u"\\Music", 0, ORB_E_UNEXPECTED},
  };
  // The first argument asks for a rename, so a wrongly accepted request would remove its source
  // row or add a new one. The flush and the count of 3 afterwards show that no refused request was
  // queued.
  for (const Refusal& r : refusals) {
    EXPECT_EQ(
        store_->CopyFileRecord(false, r.oldUid, r.name, r.path, r.newUid, u"e", u"\\E", false),
        r.expected);
  }
  ASSERT_EQ(store_->FlushAndWait(), S_OK);
  EXPECT_EQ(peer().Count("select uid from files_data"), 3);

  auto calendar = MakeStore(kStoreCalendar);
  EXPECT_EQ(calendar->CopyFileRecord(false, 1, u"a", u"b", 2, u"c", u"d", false),
            ORB_E_NOT_SUPPORTED);
  platform::Variant v;
  EXPECT_EQ(calendar->GetFileMetadata(1, u"a", u"b", 0, 0, &v), ORB_E_NOT_SUPPORTED);
}

// The name, path and size must match exactly, while the modified time may differ a little in
// either direction. Times count units of 100 ns: 15000000 is 1.5 s and passes, 25000000 is 2.5 s
// and does not. With LLONG_MIN the plain difference from t would not fit in a LONGLONG, so that
// case covers the extreme.
TEST_F(DBCommonMediaTest, GetFileMetadataChecksTheRowFirst) {
  const LONGLONG t = 133000000000000000LL;
  ASSERT_EQ(peer().Exec(RowSql(1, {1, u"a.mp3", u"\\Music", 1000, "", "A1", t})), SQLITE_OK);
  ASSERT_EQ(peer().Exec(RowSql(2, {1, u"b.mp3", u"\\Music", 1000, "", "", t})), SQLITE_OK);
  struct Case {
    LONGLONG uid;
    std::u16string name, path;
    LONGLONG size, modified;
    HRESULT expected;
  };
  const Case cases[] = {
      {1, u"a.mp3", u"\\Music", 1000, t, S_OK},
      {1, u"a.mp3", u"\\Music", 1000, 0, S_OK},             // no time to compare
      {1, u"a.mp3", u"\\Music", 1000, t + 15000000, S_OK},  // 1.5 s off
      {1, u"a.mp3", u"\\Music", 1000, t - 15000000, S_OK},
      {1, u"a.mp3", u"\\Music", 1000, t + 25000000, ORB_E_MEDIA_ROW_MISMATCH},  // 2.5 s off
      {1, u"a.mp3", u"\\Music", 1000, LLONG_MIN, ORB_E_MEDIA_ROW_MISMATCH},
      {1, u"A.mp3", u"\\Music", 1000, t, ORB_E_MEDIA_ROW_MISMATCH},
      {1, u"a.mp3", u"\\Other", 1000, t, ORB_E_MEDIA_ROW_MISMATCH},
      {1, u"a.mp3", u"\\Music", 999, t, ORB_E_MEDIA_ROW_MISMATCH},
      {2, u"b.mp3", u"\\Music", 1000, t, ORB_E_MEDIA_ROW_MISMATCH},  // no metadata
      {3, u"a.mp3", u"\\Music", 1000, t, ORB_E_MEDIA_ROW_MISMATCH},  // no row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.uid << " " << c.modified);
    platform::Variant v;
    ASSERT_EQ(store_->GetFileMetadata(c.uid, c.name, c.path, c.size, c.modified, &v), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(v.vt(), VT_ARRAY | VT_UI1);
      EXPECT_EQ(ToString(v), "A1");
    }
  }
  EXPECT_EQ(store_->GetFileMetadata(1, u"a.mp3", u"\\Music", 1000, t, nullptr), ORB_E_POINTER);
}

// The file's own bytes are returned as the thumbnail when the row is in the images folder, the
// whole file is stored, it is large enough (150 bytes is, 100 is not) and the metadata is missing
// or a short image record. Metadata of another kind, or that cannot be decoded, is returned as
// stored.
TEST_F(DBCommonMediaTest, AStoredImageFileBecomesTheThumbnail) {
  const std::string file(150, 'f');
  // Two header bytes and 1100 of thumbnail make 1102, long enough to be left alone, while the five
  // bytes of Image("old") are replaced.
  const std::string big = Image(std::string(1100, 't'));
  struct Case {
    const char* what;
    FileSpec spec;
    std::string returned;  // empty: ORB_E_MEDIA_ROW_MISMATCH
  };
  const Case cases[] = {
      {"no metadata", {10, u"a.jpg", u"\\I", 150, file, ""}, Image(file)},
      {"a short image record", {10, u"b.jpg", u"\\I", 150, file, Image("old")}, Image(file)},
      {"no thumbnail yet", {10, u"c.jpg", u"\\I", 150, file, Image("", false)}, Image(file)},
      {"an explicitly empty thumbnail", {10, u"d.jpg", u"\\I", 150, file, Image("")}, Image("")},
      {"another kind", {10, u"e.jpg", u"\\I", 150, file, "A"}, "A"},
      {"not decodable", {10, u"f.jpg", u"\\I", 150, file, "?"}, "?"},
      {"long metadata stays", {10, u"g.jpg", u"\\I", 150, file, big}, big},
      {"a file of 100 bytes is too small",
       {10, u"h.jpg", u"\\I", 100, std::string(100, 'f'), ""},
       ""},
      {"only part of the file", {10, u"i.jpg", u"\\I", 200, file, Image("old")}, Image("old")},
      {"not an image", {1, u"j.mp3", u"\\I", 150, file, "A"}, "A"},
  };
  LONGLONG uid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(peer().Exec(RowSql(++uid, c.spec)), SQLITE_OK);
    platform::Variant v;
    const HRESULT hr = store_->GetFileMetadata(uid, c.spec.name, c.spec.path, c.spec.size, 0, &v);
    // With no metadata stored and none that can be made from the file, the lookup fails just as
    // for a row that does not match. There is no variant to look at then, so the case ends here.
    if (c.returned.empty()) {
      EXPECT_EQ(hr, ORB_E_MEDIA_ROW_MISMATCH);
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(ToString(v), c.returned);
    // Completed for the caller only.
    EXPECT_EQ(peer().Rows("select ifnull(hex(meta_data), '') from files_data where uid=" +
                          std::to_string(uid)),
              std::vector<std::string>{Hex(c.spec.metadata)});
  }
}

// A row is listed with metadata length 0 when it is a JPEG in the images folder, only partly
// stored, of middling size, and its short metadata holds no usable thumbnail. Each case after the
// first three changes one of these conditions, or the kind of marker, and keeps its length.
TEST_F(DBCommonMediaTest, LoadingRecordsChecksSuspiciousJpegsOnce) {
  constexpr LONGLONG kJpeg = 0x1001LL << 32;
  constexpr LONGLONG kGif = 0x1002LL << 32;
  const std::string head(10, 'h');
  struct Case {
    const char* what;
    FileSpec spec;
    LONGLONG attributes;
    bool extractAgain;
  };
  // clang-format off
  const Case cases[] = {
      {"a marker of nothing found", {10, u"a.jpg", u"\\I", 5000, head, Marker(ORB_E_NOT_FOUND)}, kJpeg, true},
      {"an empty thumbnail", {10, u"b.jpg", u"\\I", 5000, head, Image("")}, kJpeg, true},
      {"not decodable", {10, u"c.jpg", u"\\I", 5000, head, "?"}, kJpeg, true},
      {"a thumbnail", {10, u"d.jpg", u"\\I", 5000, head, Image("abc")}, kJpeg, false},
      {"a marker of the wrong format", {10, u"e.jpg", u"\\I", 5000, head, Marker(ORB_E_WRONG_FORMAT)}, kJpeg, false},
      {"a marker of 0x80400006", {10, u"f.jpg", u"\\I", 5000, head, Marker(ORB_E_RECEIVED_80400006)}, kJpeg, false},
      {"not a JPEG", {10, u"g.gif", u"\\I", 5000, head, Image("")}, kGif, false},
      {"the whole file is stored", {10, u"h.jpg", u"\\I", 600, std::string(600, 'f'), Image("")}, kJpeg, false},
      {"too small a file", {10, u"i.jpg", u"\\I", 500, head, Image("")}, kJpeg, false},
      {"too large a file", {10, u"j.jpg", u"\\I", 1000000, head, Image("")}, kJpeg, false},
      {"long metadata", {10, u"k.jpg", u"\\I", 5000, head, Image(std::string(400, 't'))}, kJpeg, false},
      {"not in the images folder", {1, u"l.jpg", u"\\I", 5000, head, Image("")}, kJpeg, false},
  };
  // clang-format on

  LONGLONG uid = 0;
  // All rows go in before the first listing, because the check is not repeated for rows seen by a
  // later one.
  for (const Case& c : cases)
    ASSERT_EQ(peer().Exec(RowSql(++uid, c.spec, c.attributes)), SQLITE_OK);

  std::map<LONGLONG, MediaRecord> records;
  // An entry already in the map under uid 1 must be overwritten by the load; the loop below
  // expects a.jpg there.
  records[1].fileName = platform::Bstr(u"replaced");
  ASSERT_EQ(store_->LoadFileRecords(&records), S_OK);
  ASSERT_EQ(records.size(), std::size(cases));
  uid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MediaRecord& r = records.at(++uid);
    EXPECT_EQ(r.fileName.str(), c.spec.name);
    EXPECT_EQ(r.attributes, c.attributes);
    EXPECT_FALSE(r.metadata);  // the blobs stay in the database
    EXPECT_EQ(r.metadataLength, c.extractAgain ? 0 : static_cast<LONGLONG>(c.spec.metadata.size()));
  }
  // The check is made by the first listing only.
  records.clear();
  // Row 1 was listed with length 0 the first time and now shows the five bytes of its marker. The
  // check therefore altered what the first listing reported, not the stored row.
  ASSERT_EQ(store_->LoadFileRecords(&records), S_OK);
  EXPECT_EQ(records.at(1).metadataLength, static_cast<LONGLONG>(Marker(ORB_E_NOT_FOUND).size()));
  EXPECT_EQ(store_->LoadFileRecords(nullptr), ORB_E_POINTER);
}

// The stored value is 2^32 + 7, so cutting it to a DWORD leaves 7. That 7 is still in the variable
// at the second call, so reading 0 proves that a missing row writes the output.
TEST_F(DBCommonMediaTest, FileVersions) {
  ASSERT_EQ(peer().Exec(RowSql(1, {1, u"a.mp3", u"\\M", 10, "", ""})), SQLITE_OK);
  ASSERT_EQ(peer().Exec("update files_data set version = 4294967303 where uid = 1"), SQLITE_OK);
  DWORD version = 9;
  ASSERT_EQ(store_->GetFileVersion(1, &version), S_OK);
  EXPECT_EQ(version, 7u);  // the low 32 bits
  ASSERT_EQ(store_->GetFileVersion(2, &version), S_OK);
  EXPECT_EQ(version, 0u);  // no row is no error
}

// What a client's GetData gets for a media file: the record and its metadata, never the
// file's bytes.
TEST_F(DBCommonMediaTest, AReadItemIsTheRecordWithItsMetadata) {
  ASSERT_EQ(peer().Exec(RowSql(1, {10, u"photo.jpg", u"C:\\Images", 40000, "whole file",
                                   "meta", 133449858000000000},
                               0x0100000000000700)),
            SQLITE_OK);
  ASSERT_EQ(peer().Exec(RowSql(2, {1, u"b.mp3", u"E:\\M", 10, "", ""})), SQLITE_OK);
  // Copies the bytes out before the heap block is released, and returns an empty vector if no
  // block came back. It uses EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  const auto read = [&](LONGLONG uid, DWORD* folder) {
    DWORD length = 0;
    HeapBlock data;
    EXPECT_EQ(store_->ReadItem(uid, folder, &length, &data, nullptr), S_OK);
    return data ? std::vector<BYTE>(data.get(), data.get() + length) : std::vector<BYTE>();
  };
  DWORD folder = 0;
  const std::vector<BYTE> image = read(1, &folder);
  EXPECT_EQ(folder, 10u);
  // The metadata span read below owns no bytes, so the image vector has to stay alive until the
  // last comparison.
  platform::coding::Reader in(image);
  std::uint32_t layout = 0, metadataLength = 0;
  std::uint64_t uid = 0, category = 0, version = 0, size = 0, created = 0, modified = 0,
                accessed = 0, attributes = 0;
  std::u16string name, type, path, pcPath;
  std::span<const BYTE> metadata;
  // The reads follow the record's layout: a 32-bit layout number, eight 64-bit values, four
  // counted texts, then the metadata length and its bytes. Reordering either list shifts all later
  // fields. The type and pcPath texts are not compared but must be read to reach the metadata.
  in.LE32(&layout);
  for (std::uint64_t* v : {&uid, &category, &version, &size, &created, &modified, &accessed,
                           &attributes})
    in.LE64(v);
  for (std::u16string* text : {&name, &type, &path, &pcPath})
    in.Text(platform::coding::TextCount::Units32, text);
  in.LE32(&metadataLength);
  in.Bytes(metadataLength, &metadata);
  // The row holds the ten bytes of "whole file", so any file data in the answer would leave the
  // reader short of the end.
  ASSERT_TRUE(in.Done()) << "nothing after the metadata: the file data stays in the cache";
  EXPECT_EQ(layout, 1u);
  EXPECT_EQ(uid, 1u);
  EXPECT_EQ(category, 10u);
  EXPECT_EQ(size, 40000u);
  EXPECT_EQ(modified, 133449858000000000u);
  EXPECT_EQ(attributes, 0x0100000000000700u);
  EXPECT_EQ(name, u"photo.jpg");
  EXPECT_EQ(path, u"C:\\Images");
  EXPECT_EQ(std::string(metadata.begin(), metadata.end()), "meta");

  // A record without metadata ends with a zero length.
  const std::vector<BYTE> song = read(2, &folder);
  EXPECT_EQ(folder, 1u);
  // Guards the subtraction below, which would point before the buffer if the answer were shorter
  // than the length field.
  ASSERT_GE(song.size(), 4u);
  EXPECT_EQ(platform::coding::DecodeLE32(song.data() + song.size() - 4), 0u);

  DWORD length = 0;
  HeapBlock data;
  EXPECT_EQ(store_->ReadItem(3, &folder, &length, &data, nullptr), ORB_E_NOT_FOUND);
}

}  // namespace
}  // namespace orbpim
