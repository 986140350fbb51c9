/*
 * Runs whole synchronisations of CFileSystemHandler between a phone double and a media store
 * double, then checks the extraction functions on their own. A test puts files into phone_, calls
 * Sync and compares two logs: the requests the phone got and the calls the store got. Sync lets
 * the open of the media data store fail, which leads to folder browsing; one test passes a working
 * session instead. The store double keeps its records between runs, so a second Sync sees what the
 * first one handed over. The clock speed, the capability values and the decoder factory are set up
 * by the fixture.
 */
#include "media/file_system_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conml/testing/session_doubles.h"
#include "connectivity/layer.h"
#include "connectivity/testing/fake_capability_service.h"
#include "media/metadata_extract.h"
#include "media_sync_doubles.h"
#include "platform/clock.h"
#include "store/text_crc.h"

namespace orbpim {
namespace {

using orbpim_test::Bytes;
using orbpim_test::FakeCapabilityService;
using orbpim_test::FilePhone;
using orbpim_test::MediaStoreDouble;

constexpr char16_t kDevice[] = u"DEV-1";

Bytes Ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An MP3 file: an ID3v2.3 tag with a comment of `comment` bytes and then a title, then
// `padding` bytes of audio.
Bytes Mp3(std::string_view title, std::size_t padding, std::size_t comment = 0) {
  // Frame sizes in ID3v2.3 are plain big-endian numbers, unlike the size in the tag's header
  // below.
  const auto be32 = [](std::size_t n) {
    return Bytes{BYTE(n >> 24), BYTE(n >> 16), BYTE(n >> 8), BYTE(n)};
  };
  // The leading 0 is the frame's encoding byte (ISO-8859-1), so a title of n letters makes a text
  // of n + 1 bytes.
  const Bytes text = Cat({{0}, Ascii(title)});
  Bytes frame = Cat({Ascii("TIT2"), be32(text.size()), {0, 0}, text});
  // The comment goes in front of the title, so a long one pushes the title beyond the first head
  // that is read.
  if (comment != 0)
    frame = Cat({Ascii("COMM"), be32(comment), {0, 0}, Bytes(comment, 'c'), frame});
  const std::size_t size = frame.size();
  // The header's size field carries 7 bits per byte and leaves out the 10 header bytes. For 30031
  // bytes of frames it is 0, 1, 106, 79, since 16384 + 106 * 128 + 79 = 30031.
  Bytes file = Cat({Ascii("ID3"), {3, 0, 0},
                    {BYTE((size >> 21) & 0x7F), BYTE((size >> 14) & 0x7F), BYTE((size >> 7) & 0x7F),
                     BYTE(size & 0x7F)},
                    frame});
  file.resize(file.size() + padding, 0);
  return file;
}
// A GIF of 7 x 5 pixels.
Bytes Gif() { return Cat({Ascii("GIF89a"), {7, 0, 5, 0, 0x80, 0, 0}, Bytes(40, 0)}); }

// The phone's "METADATA:" answer of a song: status 200, then kind 1, version 2 and a title.
Bytes SongAnswer(std::string_view title) {
  // Only the lowest length byte is filled, so a title may have at most 255 bytes.
  return Cat({{0xC8, 0x00}, {1, 2}, {2}, {0, 0, 0, BYTE(title.size())}, Ascii(title)});
}

// Gives "?" for an error marker or another kind of metadata, so a comparison fails with a readable
// value instead of std::get throwing.
std::u16string TitleOf(const MediaRecord& record) {
  MetadataRecord parsed;
  if (FAILED(ParseMetadata({static_cast<const BYTE*>(record.metadata.get()),
                            static_cast<std::size_t>(record.metadataLength)},
                           &parsed)) ||
      !std::holds_alternative<AudioMetadata>(parsed))
    return u"?";
  return std::get<AudioMetadata>(parsed).Text(kAudioTitle);
}

class FileSystemHandlerTest : public ::testing::Test {
 protected:
  FileSystemHandlerTest() {
    // The speed does not belong to the fixture object, so the destructor sets it back to 1 for the
    // tests that follow.
    PlatformSetClockSpeed(1000);
    capability_.Attach(new FakeCapabilityService(kDevice));
    capability_->SetValue(u"Manufacturer", nullptr, u"Kelto");
    capability_->SetValue(u"Model", nullptr, u"TX-210");
    capability_->SetVersions(u"MOSA", {u"2.2"});
    // With 1.40 the handler does not use the phone's "METADATA:" command; a test that wants it
    // raises the version to 1.45 before Make.
    capability_->SetVersions(u"Service Controllers", {u"1.40"});
    capability_->SetExt(u"Folder-Browsing", u"Music", {u"Folder=E:\\Music"});
  }
  ~FileSystemHandlerTest() override { PlatformSetClockSpeed(1); }

  std::unique_ptr<CFileSystemHandler> Make() {
    FileSystemHandlerObjects objects;
    // The factory captures `this`, so a handler must not outlive the fixture. AddRef gives the
    // caller its own reference beside the one in capability_.
    objects.configuration.createService = [this](IDeviceCapabilityService** out) -> HRESULT {
      capability_->AddRef();
      *out = static_cast<IDeviceCapabilityService*>(capability_.get());
      return S_OK;
    };
    objects.createRequest = orbpim_test::TestObjects().createRequest;
    // The layer's own decoder is used, so the answers of the phone double are parsed from their
    // raw bytes, status included.
    objects.createDecoder = [](IMetadataDecoder** out) {
      return connectivity::CreateLayerObject(CLSID_MetadataDecoder, IID_IMetadataDecoder,
                                             reinterpret_cast<void**>(out));
    };
    auto handler = std::make_unique<CFileSystemHandler>(std::move(objects));
    EXPECT_EQ(handler->Initialize(kDevice), S_OK);
    return handler;
  }

  // A phone whose open of the media data store fails: folder browsing.
  HRESULT Sync(CFileSystemHandler& handler, DWORD medium = 1, DWORD options = 0) {
    // The session fails at once without calling the handler back, as on a phone that has no media
    // data store.
    return handler.Synchronize(phone_, &store_, medium, options,
                               [](ConnMLCmdNotify&) { return ORB_E_PHONE_STORE_NOT_FOUND; });
  }

  platform::ComPtr<FakeCapabilityService> capability_;
  FilePhone phone_;
  MediaStoreDouble store_;
};

TEST_F(FileSystemHandlerTest, BrowsingReadsHeadsWithoutTheMetadataCommand) {
  phone_.Add(u"E:\\Music", u"short.mp3", Mp3("Short", 100));
  // This file has 100025 bytes and gets only its head read; short.mp3 has 126 bytes and is read
  // whole.
  phone_.Add(u"E:\\Music", u"long.mp3", Mp3("Long", 100000));
  phone_.Add(u"E:\\Images", u"dot.gif", Gif());
  phone_.Add(u"E:\\Images", u"notes.txt", Ascii("not media"));
  auto handler = Make();
  ASSERT_EQ(Sync(*handler), S_OK);

  EXPECT_EQ(handler->PlatformLevel(), 22u);
  EXPECT_FALSE(handler->HasMetadataCommand());
  EXPECT_FALSE(handler->UsesMediaSession()) << "0x80700505 falls back to folder browsing";
  // The store must see a single BeginSync even though the attempt with the media data store came
  // first.
  EXPECT_EQ(store_.CallsStartingWith("BeginSync"),
            (std::vector<std::string>{"BeginSync(1,FolderBrowsing)"}));
  EXPECT_TRUE(phone_.Of("METADATA:").empty());
  // A small file is read whole, a long one only by its head.
  EXPECT_EQ(phone_.Of("READ E:\\Music"), (std::vector<std::string>{"READ E:\\Music\\short.mp3"}));
  EXPECT_EQ(phone_.Of("HEAD"), (std::vector<std::string>{"HEAD E:\\Music\\long.mp3 16250"}));

  ASSERT_EQ(store_.cache.size(), 3u);
  const MediaRecord* shortSong = store_.Find(u"short.mp3");
  const MediaRecord* longSong = store_.Find(u"long.mp3");
  const MediaRecord* gif = store_.Find(u"dot.gif");
  ASSERT_TRUE(shortSong && longSong && gif);
  EXPECT_EQ(TitleOf(*shortSong), u"Short");
  EXPECT_EQ(TitleOf(*longSong), u"Long");
  // The size is that of the file on the phone, not the 16250 bytes that were fetched.
  EXPECT_EQ(longSong->fileSize, LONGLONG(Mp3("Long", 100000).size()));
  EXPECT_FALSE(longSong->fileData) << "only whole small images keep their bytes";
  ULONGLONG id = 0;
  ASSERT_EQ(PathHash64(u"long.mp3", u"E:\\Music", &id), S_OK);
  // A record's id is the hash of its name and folder, so the tests can work out the id of a file
  // without asking the store.
  EXPECT_EQ(ULONGLONG(longSong->uid), id);
  EXPECT_EQ(longSong->folderUid, kCategorySongs);
  EXPECT_EQ(ULONGLONG(longSong->attributes) & 0xFFFF, kPermAll);
  // The whole GIF is kept, its metadata final.
  EXPECT_EQ(gif->fileDataLength, LONGLONG(Gif().size()));
  // The whole image was read, so nothing better can come later and the metadata is marked final.
  EXPECT_NE(RecordFormatCode(*gif) & kFormatFinalMetadata, 0u);
  EXPECT_EQ(store_.CallsStartingWith("EndSync"), (std::vector<std::string>{"EndSync(00000000)"}));
  EXPECT_EQ(store_.CallsStartingWith("StoreClosed"),
            (std::vector<std::string>{"StoreClosed(00000000,FolderBrowsing)"}));
}

TEST_F(FileSystemHandlerTest, MetadataFromThePhoneWhenItHasTheCommand) {
  capability_->SetVersions(u"Service Controllers", {u"1.45"});
  phone_.Add(u"E:\\Music", u"a.mp3", Mp3("From file", 100000));
  // The title differs from the one in the file, so the check at the end shows which source was
  // used.
  phone_.metadata[u"E:\\Music\\a.mp3"] = SongAnswer("From phone");
  // No answer for this one: its head is read instead.
  phone_.Add(u"E:\\Music", u"b.mp3", Mp3("Head", 100000));
  auto handler = Make();
  ASSERT_EQ(Sync(*handler), S_OK);
  EXPECT_TRUE(handler->HasMetadataCommand());
  // Sorted because the order in which the files are asked for is not part of the check.
  std::vector<std::string> asked = phone_.Of("METADATA:");
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"METADATA:E:\\Music\\a.mp3",
                                             "METADATA:E:\\Music\\b.mp3"}));
  EXPECT_EQ(phone_.Of("HEAD"), (std::vector<std::string>{"HEAD E:\\Music\\b.mp3 16250"}));
  ASSERT_TRUE(store_.Find(u"a.mp3") && store_.Find(u"b.mp3"));
  EXPECT_EQ(TitleOf(*store_.Find(u"a.mp3")), u"From phone");
  EXPECT_EQ(TitleOf(*store_.Find(u"b.mp3")), u"Head");
}

TEST_F(FileSystemHandlerTest, ASongWhoseTagRunsPastTheHeadIsReadOn) {
  // The comment frame takes 10 + 30000 bytes and the title frame 10 + 1 + 10, together 30031; with
  // the 10 header bytes the tag ends at 30041. The first head of 16250 bytes stops inside the
  // comment, and the second request asks for exactly those 30041 bytes.
  const Bytes song = Mp3("Late title", 200000, 30000);
  phone_.Add(u"E:\\Music", u"tagged.mp3", song);
  auto handler = Make();
  ASSERT_EQ(Sync(*handler), S_OK);
  // The head, then as much as the tag says it needs; never the whole file.
  EXPECT_EQ(phone_.Of("HEAD"), (std::vector<std::string>{"HEAD E:\\Music\\tagged.mp3 16250",
                                                          "HEAD E:\\Music\\tagged.mp3 30041"}));
  EXPECT_TRUE(phone_.Of("READ").empty());
  ASSERT_TRUE(store_.Find(u"tagged.mp3"));
  EXPECT_EQ(TitleOf(*store_.Find(u"tagged.mp3")), u"Late title");
}

TEST_F(FileSystemHandlerTest, FastMediumReadsLargerHeads) {
  // With 200025 bytes the file is longer than the larger head too, otherwise it would be read
  // whole and no HEAD would show.
  phone_.Add(u"E:\\Music", u"long.mp3", Mp3("Long", 200000));
  auto handler = Make();
  ASSERT_EQ(Sync(*handler, kFastMedium), S_OK);
  EXPECT_EQ(phone_.Of("HEAD"), (std::vector<std::string>{"HEAD E:\\Music\\long.mp3 65000"}));
}

TEST_F(FileSystemHandlerTest, SkipBitsHandOverWithoutMetadata) {
  phone_.Add(u"E:\\Music", u"a.mp3", Mp3("A", 10));
  auto handler = Make();
  ASSERT_EQ(Sync(*handler, 1, kOptionSkipSongMetadata), S_OK);
  // A file this small would normally be read whole, so an empty list shows that the skip bit
  // stopped the reading and not just the use of the result.
  EXPECT_TRUE(phone_.Of("READ").empty());
  ASSERT_TRUE(store_.Find(u"a.mp3"));
  EXPECT_EQ(store_.Find(u"a.mp3")->metadataLength, 0);
}

TEST_F(FileSystemHandlerTest, SecondSyncKeepsUnchangedAndReportsVanishedFiles) {
  phone_.Add(u"E:\\Music", u"stays.mp3", Mp3("Stays", 10), "20090102T030405Z");
  phone_.Add(u"E:\\Music", u"goes.mp3", Mp3("Goes", 10));
  phone_.Add(u"E:\\Music", u"changes.mp3", Mp3("Old", 10));
  auto handler = Make();
  ASSERT_EQ(Sync(*handler), S_OK);
  ASSERT_EQ(store_.cache.size(), 3u);

  // Daylight saving moved the listed time by an hour and a second: still the same file.
  phone_.folders[u"E:\\Music"][u"stays.mp3"].modified = "20090102T040406Z";
  phone_.folders[u"E:\\Music"].erase(u"goes.mp3");
  // The modified time is left alone; the file grows from 34 to 44 bytes.
  phone_.folders[u"E:\\Music"][u"changes.mp3"].bytes = Mp3("New", 20);
  phone_.log.clear();
  // Only the phone's log was cleared. The store's log still holds the first run, so its entries
  // are counted here and skipped below.
  const std::size_t handedBefore = store_.CallsStartingWith("ItemFromPhone").size();
  ASSERT_EQ(Sync(*handler), S_OK);

  EXPECT_EQ(phone_.Of("READ"), (std::vector<std::string>{"READ E:\\Music\\changes.mp3"}));
  const std::vector<std::string> handed = store_.CallsStartingWith("ItemFromPhone");
  EXPECT_EQ(std::vector<std::string>(handed.begin() + handedBefore, handed.end()),
            (std::vector<std::string>{"ItemFromPhone(changes.mp3,1)"}));
  ULONGLONG gone = 0;
  ASSERT_EQ(PathHash64(u"goes.mp3", u"E:\\Music", &gone), S_OK);
  // The store's log covers both runs, so this also shows that the first one reported no deletion.
  EXPECT_EQ(store_.CallsStartingWith("ItemDeletedOnPhone"),
            (std::vector<std::string>{"ItemDeletedOnPhone(" + std::to_string(gone) + ")"}));
  ASSERT_TRUE(store_.Find(u"changes.mp3"));
  EXPECT_EQ(TitleOf(*store_.Find(u"changes.mp3")), u"New");
}

TEST(FileTimeToleranceTest, DaylightSavingAndRounding) {
  const auto at = [](int h, int mi, int s, int d = 2) {
    return ListingTime(2009, 1, d, h, mi, s, true);
  };
  struct Case {
    const char* what;
    LONGLONG listed;
    bool unchanged;
  };
  // The hour and the second may each be off by one, in either direction and both at once. Going
  // beyond one of them, or a different minute or day, is enough to count as changed.
  const LONGLONG cached = at(3, 4, 5);
  const Case cases[] = {
      {"same", at(3, 4, 5), true},
      {"an hour and a second later", at(4, 4, 6), true},
      {"an hour and a second earlier", at(2, 4, 4), true},
      {"two hours", at(5, 4, 5), false},
      {"two seconds", at(3, 4, 7), false},
      {"another minute", at(3, 5, 5), false},
      {"another day", at(3, 4, 5, 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUnchangedFileTime(cached, c.listed), c.unchanged) << c.what;
}

TEST(FileItemIdTest, PathLengths) {
  ULONGLONG id = 0;
  // The folder alone may take 1000 units; the five of the name do not count against that. An empty
  // folder is refused as well.
  EXPECT_EQ(PathHash64(u"a.mp3", std::u16string(1000, u'x'), &id), S_OK);
  EXPECT_EQ(PathHash64(u"a.mp3", std::u16string(1001, u'x'), &id), ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(PathHash64(u"a.mp3", u"", &id), ORB_E_INVALID_ARGUMENT);
}

TEST_F(FileSystemHandlerTest, DeletesWhatClientsDeleted) {
  phone_.Add(u"E:\\Music", u"a.mp3", Mp3("A", 10));
  phone_.Add(u"E:\\Music", u"b.mp3", Mp3("B", 10));
  auto handler = Make();
  ASSERT_EQ(Sync(*handler), S_OK);
  ULONGLONG a = 0, b = 0;
  ASSERT_EQ(PathHash64(u"a.mp3", u"E:\\Music", &a), S_OK);
  ASSERT_EQ(PathHash64(u"b.mp3", u"E:\\Music", &b), S_OK);
  // b is gone from the phone already (0x80400004 counts as done); 77 is no file at all.
  phone_.folders[u"E:\\Music"].erase(u"b.mp3");
  store_.deletes = {a, b, 77};
  ASSERT_EQ(Sync(*handler), S_OK);
  // No request goes out for 77, because the id leads to no known file. For b the request is still
  // sent, and the phone's answer that the file is missing counts as a successful delete.
  EXPECT_EQ(phone_.Of("DELETE"), (std::vector<std::string>{"DELETE E:\\Music\\a.mp3",
                                                            "DELETE E:\\Music\\b.mp3"}));
  EXPECT_EQ(store_.CallsStartingWith("DeleteResult"),
            (std::vector<std::string>{"DeleteResult(" + std::to_string(a) + ",00000000)",
                                      "DeleteResult(" + std::to_string(b) + ",00000000)",
                                      "DeleteResult(77,80100025)"}));

  // A phone that refuses the delete: the failure is the result.
  phone_.Add(u"E:\\Music", u"c.mp3", Mp3("C", 10));
  // This run only brings c.mp3 into the store. The delete names just an id, and the path has to
  // come from a record that is already known.
  ASSERT_EQ(Sync(*handler), S_OK);
  ULONGLONG c = 0;
  ASSERT_EQ(PathHash64(u"c.mp3", u"E:\\Music", &c), S_OK);
  phone_.deleteResult = ORB_E_BUSY;
  store_.deletes = {c};
  // A refused delete does not fail the run: Synchronize still returns S_OK, and the store learns
  // of the failure through DeleteResult.
  ASSERT_EQ(Sync(*handler), S_OK);
  EXPECT_EQ(store_.CallsStartingWith("DeleteResult").back(),
            "DeleteResult(" + std::to_string(c) + "," + orbpim_test::Hex(ORB_E_BUSY) + ")");
}

// UTF-16LE text; `nul` adds the terminating unit of a playlist item's content.
Bytes Utf16(std::u16string_view text, bool nul = false) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  if (nul) out.insert(out.end(), {0, 0});
  return out;
}

TEST_F(FileSystemHandlerTest, UploadsNewAndChangedPlaylistsUnderFreeNames) {
  phone_.Add(u"E:\\Music", u"a.mp3", Mp3("A", 10));
  phone_.Add(u"E:\\Music", u"Mix.m3u", Ascii("E:\\Music\\a.mp3\r\n"));
  auto handler = Make();
  ASSERT_EQ(Sync(*handler), S_OK);
  EXPECT_EQ(handler->PlaylistFolder(), u"E:\\Music");
  ULONGLONG mix = 0;
  ASSERT_EQ(PathHash64(u"Mix.m3u", u"E:\\Music", &mix), S_OK);

  // A new playlist named like an existing one (no folder: the playlist folder), and the
  // existing one changed.
  store_.creates.push_back({5, 2, Utf16(u"#EXTURL:\\Mix.m3u\r\nE:\\Music\\a.mp3\r\n", true)});
  // The changed list keeps its own path and id and now names the song twice, while the new list
  // above has only a key, 5, until it is written.
  store_.replaces.push_back(
      {mix, 2,
       Utf16(u"#EXTURL:E:\\Music\\Mix.m3u\r\nE:\\Music\\a.mp3\r\nE:\\Music\\a.mp3\r\n", true)});
  phone_.log.clear();
  ASSERT_EQ(Sync(*handler), S_OK);
  // The changed playlist is written first and under its old name. The new one finds Mix.m3u taken
  // and becomes "Mix (2).m3u", so it does not overwrite the other list.
  EXPECT_EQ(phone_.Of("WRITE"), (std::vector<std::string>{"WRITE E:\\Music\\Mix.m3u",
                                                           "WRITE E:\\Music\\Mix (2).m3u"}));
  ULONGLONG fresh = 0;
  ASSERT_EQ(PathHash64(u"Mix (2).m3u", u"E:\\Music", &fresh), S_OK);
  EXPECT_EQ(store_.CallsStartingWith("ReplaceResult"),
            (std::vector<std::string>{"ReplaceResult(" + std::to_string(mix) + ",00000000)"}));
  // The store gets the id made from the name finally used, not from the one the client asked for,
  // and can tie it to key 5.
  EXPECT_EQ(store_.CallsStartingWith("CreateResult"),
            (std::vector<std::string>{"CreateResult(5," + std::to_string(fresh) + ",00000000)"}));
  ASSERT_TRUE(store_.Find(u"Mix (2).m3u"));
  EXPECT_EQ(store_.Find(u"Mix (2).m3u")->folderUid, kCategoryPlaylists);
}

TEST_F(FileSystemHandlerTest, MediaDataStoreItemsBecomeRecords) {
  // A song item: kind 1, layout 3, title (tag 2) and full path (tag 21), UTF-16LE.
  const auto entry = [](BYTE tag, const Bytes& value) {
    // The length is little-endian here, while the phone's "METADATA:" answer has it big-endian.
    const auto n = static_cast<DWORD>(value.size());
    return Cat({{tag}, {BYTE(n), BYTE(n >> 8), BYTE(n >> 16), BYTE(n >> 24)}, value});
  };
  const Bytes item = Cat({{1, 3}, entry(2, Utf16(u"Over the air")),
                          entry(21, Utf16(u"E:\\Music\\ota.MP3")), entry(22, {0x10, 0x27})});
  bool sessionRan = false;
  auto handler = Make();
  // The lambda plays the session and calls the handler in session order: store info, begin, items,
  // end, close. phone_ holds no file in this test, so the title and the size can only come from
  // the item.
  const HRESULT hr = handler->Synchronize(phone_, &store_, 1, 0, [&](ConnMLCmdNotify& asStore) {
    sessionRan = true;
    DWORD type = 0, provider = 0, context = 0;
    platform::Bstr name;
    EXPECT_EQ(asStore.GetStoreInfo(&type, &name, &provider, &context), S_OK);
    EXPECT_EQ(name.str(), u"mediads");
    bool format = false, full = false;
    asStore.BeginSync(true, platform::Bstr(u"A1"), &format, &full);
    platform::HeapBlock content = platform::HeapBlockCopy(item.size(), item.data());
    EXPECT_EQ(asStore.ItemFromPhone(42, 1, "application/octet-stream",
                                    static_cast<DWORD>(item.size()), &content),
              S_OK);
    EXPECT_FALSE(content) << "the handler takes the content";
    asStore.EndSync(S_OK);
    return asStore.StoreClosed(S_OK, platform::Bstr(u"A2"));
  });
  ASSERT_EQ(hr, S_OK);
  EXPECT_TRUE(sessionRan);
  EXPECT_TRUE(handler->UsesMediaSession());
  const MediaRecord* song = store_.Find(u"ota.mp3");
  ASSERT_TRUE(song);
  ULONGLONG id = 0;
  ASSERT_EQ(PathHash64(u"ota.mp3", u"E:\\Music", &id), S_OK);
  // The phone's path ends in ota.MP3, yet the id equals that of ota.mp3, so the case of the name
  // does not lead to a second record.
  EXPECT_EQ(ULONGLONG(song->uid), id);
  // The phone's own item id is kept as the version, while uid stays the path hash, as it is for
  // browsed files.
  EXPECT_EQ(song->version, 42);
  // Tag 22 carries the bytes 10 27, little-endian for 0x2710, which is 10000.
  EXPECT_EQ(song->fileSize, 10000);
  EXPECT_EQ(TitleOf(*song), u"Over the air");
  // The media store is closed once, after the hand-over, with the anchor of the session.
  EXPECT_EQ(store_.CallsStartingWith("StoreClosed"),
            (std::vector<std::string>{"StoreClosed(00000000,A2)"}));
}

TEST_F(FileSystemHandlerTest, CancelledByTheStore) {
  phone_.Add(u"E:\\Music", u"a.mp3", Mp3("A", 10));
  // The store's answer to a progress report is enough to stop the run; no file has been read or
  // deleted by then.
  store_.progressResult = ORB_E_CANCELLED;
  auto handler = Make();
  EXPECT_EQ(Sync(*handler), ORB_E_CANCELLED);
  EXPECT_TRUE(phone_.Of("READ").empty());
  EXPECT_TRUE(phone_.Of("DELETE").empty());
}

TEST_F(FileSystemHandlerTest, WithoutStoreOrInitialize) {
  CFileSystemHandler fresh;
  // The handler refuses to run before Initialize, and the empty session does no harm because that
  // check comes first.
  EXPECT_EQ(fresh.Synchronize(phone_, &store_, 1, 0, {}), ORB_E_UNEXPECTED);
  auto handler = Make();
  EXPECT_EQ(handler->Synchronize(phone_, nullptr, 1, 0, {}), ORB_E_UNEXPECTED);
}

// ---- Extraction from file bytes --------------------------------------------------------

MediaRecord FileRecord(std::u16string_view name, const Bytes& data, LONGLONG size) {
  // `size` is passed apart from `data`: equal sizes make a whole file, a larger `size` makes
  // `data` the head of a longer one. The name needs a known extension, since the result of
  // LookupFileType is used unchecked.
  MediaRecord r;
  r.fileName = platform::Bstr(name);
  r.devicePath = platform::Bstr(u"E:\\Images");
  r.fileSize = size;
  r.folderUid = LookupFileType(name)->category;
  r.attributes = LONGLONG(ULONGLONG(LookupFileType(name)->formatCode) << 32);
  r.fileData = platform::HeapBlockCopy(data.size(), data.data());
  r.fileDataLength = LONGLONG(data.size());
  return r;
}

TEST(MetadataExtractTest, WholeAndPartialImages) {
  // A whole GIF: final metadata, nothing more needed.
  MediaRecord whole = FileRecord(u"a.gif", Gif(), LONGLONG(Gif().size()));
  // Starts at 1 so that the 0 below must have been written by the call.
  DWORD needed = 1;
  ASSERT_EQ(ExtractRecordMetadata(&whole, &needed, {}), S_OK);
  EXPECT_EQ(needed, 0u);
  EXPECT_NE(RecordFormatCode(whole) & kFormatFinalMetadata, 0u);
  ImageMetadata image;
  ASSERT_EQ(ParseImageMetadata({static_cast<const BYTE*>(whole.metadata.get()),
                                std::size_t(whole.metadataLength)},
                               &image),
            S_OK);
  EXPECT_EQ(image.Value(kImageWidth), 7);

  // The head of a larger one without thumbnail: the whole image is wanted.
  MediaRecord head = FileRecord(u"b.gif", Gif(), 500000);
  ASSERT_EQ(ExtractRecordMetadata(&head, &needed, {}), S_OK);
  // The 53 bytes hold the dimensions but no thumbnail, so the answer is the full file size, not a
  // somewhat longer head.
  EXPECT_EQ(needed, 500000u);
  // Beyond the whole-image limit nothing more is asked.
  MediaRecord huge = FileRecord(u"c.gif", Gif(), 3000000);
  ASSERT_EQ(ExtractRecordMetadata(&huge, &needed, {}), S_OK);
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(RecordFormatCode(huge) & kFormatFinalMetadata, 0u);

  // Bytes that are no image leave the error marker.
  MediaRecord junk = FileRecord(u"d.png", Ascii("nothing here"), 12);
  // The call fails and still writes metadata: the marker keeps the failure in the record, and
  // ParseMetadata returns it again.
  EXPECT_EQ(ExtractRecordMetadata(&junk, &needed, {}), ORB_E_NOT_FOUND);
  MetadataRecord marker;
  EXPECT_EQ(ParseMetadata({static_cast<const BYTE*>(junk.metadata.get()),
                           std::size_t(junk.metadataLength)},
                          &marker),
            ORB_E_NOT_FOUND);
}

// Builds one entry of a media data store item: the tag, a little-endian length of four bytes, then
// the value.
Bytes ItemEntry(BYTE tag, const Bytes& value) {
  const auto n = static_cast<DWORD>(value.size());
  return Cat({{tag}, {BYTE(n), BYTE(n >> 8), BYTE(n >> 16), BYTE(n >> 24)}, value});
}

TEST(MetadataExtractTest, MediaDataStoreItemsThatDoNotRead) {
  const Bytes path = ItemEntry(21, Utf16(u"E:\\a.mp3"));
  struct Case {
    const char* what;
    Bytes content;
    HRESULT result;
  };
  // Where `path` is added, the missing file name cannot be the reason for the refusal. The odd
  // text has 3 bytes, half a UTF-16 unit too many. The entry past the end claims 65535 bytes and
  // has 2.
  const Case cases[] = {
      {"too short", {1, 3}, ORB_E_MALFORMED_ANSWER},
      {"another song layout", Cat({{1, 4}, path}), ORB_E_NOT_SUPPORTED},
      {"neither song nor playlist", Cat({{7, 3}, path}), ORB_E_UNEXPECTED},
      {"a text of odd length", Cat({{1, 3}, ItemEntry(2, {'a', 0, 'b'}), path}), ORB_E_MALFORMED_ANSWER},
      {"an entry past the end", Cat({{1, 3, 2, 0xFF, 0xFF, 0, 0}, Ascii("ab")}), ORB_E_MALFORMED_ANSWER},
      {"a length field cut short", Cat({{1, 3, 2, 5}}), ORB_E_MALFORMED_ANSWER},
      {"no path to name the file", Cat({{1, 3}, ItemEntry(2, Utf16(u"t"))}), ORB_E_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    MediaRecord record;
    record.uid = 9;
    EXPECT_EQ(ApplyMediaItem(&record, c.content, nullptr), c.result) << c.what;
  }

  // A virtual playlist of the phone keeps its id and says when it is empty.
  MediaRecord playlist;
  playlist.uid = 9;
  bool emptyVirtual = false;
  // A playlist item is plain UTF-16 text without the two leading bytes of a song item. The .vir
  // list names no songs, so the flag is set, and its id stays 9 instead of becoming a path hash.
  ASSERT_EQ(ApplyMediaItem(&playlist, Utf16(u"#EXTURL:E:\\All.vir\r\n", true), &emptyVirtual),
            S_OK);
  EXPECT_TRUE(emptyVirtual);
  EXPECT_EQ(playlist.uid, 9);
  EXPECT_EQ(playlist.folderUid, kCategoryPlaylists);
}

TEST(MetadataExtractTest, CodecThumbnails) {
  CMediaMetadataCodec codec;
  std::vector<BYTE> blob;
  // An empty blob is accepted as the old metadata, and a new image record with just the thumbnail
  // comes out.
  ASSERT_EQ(codec.ReplaceImageThumbnail({}, Bytes{1, 2, 3}, &blob), S_OK);
  ImageThumbnailInfo info;
  ASSERT_EQ(codec.InspectImageMetadata(blob, &info), S_OK);
  EXPECT_TRUE(info.present);
  EXPECT_EQ(info.length, 3u);
  std::vector<BYTE> marker;
  ASSERT_EQ(codec.MakeErrorMetadata(ORB_E_NOT_FOUND, &marker), S_OK);
  // A marker is not taken for an image without a thumbnail: the stored failure is returned. Song
  // metadata is refused as the wrong format.
  EXPECT_EQ(codec.InspectImageMetadata(marker, &info), ORB_E_NOT_FOUND);
  AudioMetadata song;
  song.Text(kAudioTitle) = u"x";
  ASSERT_EQ(SerializeMetadata(song, &blob), S_OK);
  EXPECT_EQ(codec.InspectImageMetadata(blob, &info), ORB_E_WRONG_FORMAT);
}

}  // namespace
}  // namespace orbpim
