// What the client makes of item data and files before the component sees any of it: file
// names from the phone's texts, the versit objects of imported files, calendar conversion
// through libical, the queue of staged changes shared by concurrent runs, and the media
// records the media files store hands out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>

#include "calendar.h"
#include "client_data.h"
#include "files.h"
#include "media/metadata_blob_fields.h"
#include "media_items.h"
#include "platform/coding.h"
#include "safe_names.h"
#include "versit.h"

namespace orbclient {
namespace {

namespace fs = std::filesystem;

TEST(SafeFileName, NamesFromPhoneTextStayOnePlainName) {
  struct Case {
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {"Buy milk", "Buy milk"},
      {"../../etc/passwd", "etc_passwd"},
      {"..", "fallback"},
      {".hidden", "hidden"},
      {"a\\b/c", "a_b_c"},
      {"C:\\Data", "C__Data"},
      {std::string("tab\there\x01", 10), "tab_here"},
      {"line\r\nbreak", "line__break"},
      {"", "fallback"},
      {" . ", "fallback"},
      {"\xff\xfe broken", "broken"},
      {"Lönnrot ☎", "Lönnrot ☎"},
      {"ends with dot.", "ends with dot"},
      {std::string(300, 'x'), std::string(80, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string name = SafeFileName(c.text, "fallback");
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name, "..");
  }
  // A cut never leaves half a character.
  std::string pairs;
  for (int i = 0; i < 60; ++i) pairs += "\xF0\x9F\x93\x9E";  // U+1F4DE, a surrogate pair each
  EXPECT_EQ(SafeFileName(pairs, "f").size(), 40u * 4);
}

TEST(UniqueNames, CollisionsAreNumberedWhateverTheCase) {
  UniqueNames names;
  EXPECT_EQ(names.Take("Note", ".txt"), "Note.txt");
  EXPECT_EQ(names.Take("note", ".txt"), "note (2).txt");
  EXPECT_EQ(names.Take("Note", ".txt"), "Note (3).txt");
  EXPECT_EQ(names.Take("Note", ".vmg"), "Note.vmg");
  // A name that looks like a numbered one is not given twice either.
  EXPECT_EQ(names.Take("Note (2)", ".txt"), "Note (2) (2).txt");
}

TEST(VersitObjects, SplitsWhatIsWholeAndRefusesTheRest) {
  const std::string card1 = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada\r\nEND:VCARD\r\n";
  // A quoted-printable value whose soft break puts "END:VCARD" at the start of a line.
  const std::string card2 =
      "BEGIN:VCARD\r\nVERSION:2.1\r\nNOTE;ENCODING=QUOTED-PRINTABLE:first=\r\nEND:VCARD=\r\n"
      " still note\r\nEND:VCARD\r\n";
  struct Case {
    const char* what;
    std::string text;
    std::size_t objects;  // 0: refused
  };
  const Case cases[] = {
      {"two cards", card1 + "\r\n" + card2, 2},
      {"LF line ends", "BEGIN:VCARD\nVERSION:3.0\nFN:X\nEND:VCARD\n", 1},
      {"lower case", "begin:vcard\r\nversion:2.1\r\nend:vcard\r\n", 1},
      {"nested agent card", "BEGIN:VCARD\r\nVERSION:2.1\r\nBEGIN:VCARD\r\nEND:VCARD\r\nEND:VCARD\r\n", 1},
      {"left open", card1 + "BEGIN:VCARD\r\nVERSION:2.1\r\n", 0},
      {"closed twice", card1 + "END:VCARD\r\n", 0},
      {"mismatched end", "BEGIN:VCARD\r\nEND:VCALENDAR\r\n", 0},
      {"text between", card1 + "hello\r\n" + card1, 0},
      {"another kind", "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nEND:VCALENDAR\r\n", 0},
      {"nothing", "\r\n\r\n", 0},
      {"too deep", [] {
         std::string t;
         for (int i = 0; i < 20; ++i) t += "BEGIN:VCARD\r\n";
         for (int i = 0; i < 20; ++i) t += "END:VCARD\r\n";
         return t;
       }(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> out;
    std::string why;
    EXPECT_EQ(SplitVersitObjects(c.text, "VCARD", &out, &why), c.objects > 0) << why;
    EXPECT_EQ(out.size(), c.objects);
    if (c.objects == 0) {
      EXPECT_FALSE(why.empty());
    }
  }
  std::vector<std::string> out;
  std::string why;
  ASSERT_TRUE(SplitVersitObjects(card1 + card2, "VCARD", &out, &why));
  EXPECT_EQ(out[1], card2);
  EXPECT_EQ(FirstValue(out[1], "NOTE"), "firstEND:VCARD still note");
}

TEST(VersitLines, UnfoldsAndDecodes) {
  const std::string text =
      "BEGIN:VCARD\r\nitem1.TEL;TYPE=CELL:+358\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:L=C3=B6nn=\r\nrot\r\n"
      "NOTE:folded\r\n  line\r\nNOVALUE\r\nEND:VCARD\r\n";
  const std::vector<VersitLine> lines = ReadVersitLines(text);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1].name, "TEL");
  EXPECT_EQ(lines[2].name, "N");
  EXPECT_EQ(DecodedValue(lines[2]), "Lönnrot");
  EXPECT_EQ(DecodedValue(lines[3]), "folded line");
  EXPECT_EQ(lines[4].name, "");
  // A value we write carries its encoding when it needs one, and reads back the same.
  std::string param;
  const std::string encoded = EncodeValue("Café = 2\nlines", &param);
  ASSERT_FALSE(param.empty());
  const std::vector<VersitLine> back = ReadVersitLines("X;" + param + ":" + encoded + "\r\n");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(DecodedValue(back[0]), "Café = 2\nlines");
  EXPECT_EQ(EncodeValue("plain", &param), "plain");
  EXPECT_TRUE(param.empty());
}

// An addition whose answer was lost is matched against what the phone gave back: the same
// content however the phone wrote it, and nothing that differs in what a person sees.
TEST(SameItemContent, MatchesWhatThePhoneRewroteAndNothingElse) {
  const std::string card =
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada\r\nTEL;CELL:+358\r\nEND:VCARD\r\n";
  struct Case {
    const char* what;
    std::string other;
    bool same;
  };
  const Case cases[] = {
      {"byte for byte", card, true},
      {"lines in another order, LF breaks",
       "BEGIN:VCARD\nVERSION:2.1\nTEL;CELL:+358\nN:Lind;Ada\nEND:VCARD\n", true},
      {"stamped with a revision and an id, folded, encoded",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nREV:20261225T050000Z\r\nX-IRMC-LUID:12\r\n"
       "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Lind;=\r\nAda\r\nTEL;CELL:+3\r\n 58\r\n"
       "END:VCARD\r\n",
       true},
      {"another number",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada\r\nTEL;CELL:+359\r\nEND:VCARD\r\n", false},
      {"another kind of number",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada\r\nTEL;HOME:+358\r\nEND:VCARD\r\n", false},
      {"a line more",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada\r\nTEL;CELL:+358\r\nNOTE:x\r\nEND:VCARD\r\n",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameItemContent(card, c.other), c.same) << c.what;
  // Plain texts: line endings, trailing blanks and a NUL terminator do not count; the words do.
  EXPECT_TRUE(SameItemContent("Buy milk\nand bread\n", std::string("Buy milk\r\nand bread \0", 21)));
  EXPECT_FALSE(SameItemContent("Buy milk\nand bread", "Buy milk and bread"));
  EXPECT_FALSE(SameItemContent("Buy milk", "buy milk"));
}

TEST(Calendar, PhoneEntriesTravelToICalendarAndBack) {
  const std::vector<std::string> phone = {
      "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nUID:10\r\nSUMMARY:Dentist\r\n"
      "DTSTART:20240312T090000\r\nDTEND:20240312T100000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VTODO\r\nSUMMARY;ENCODING=QUOTED-PRINTABLE;"
      "CHARSET=UTF-8:Caf=C3=A9\r\nDUE:20240430T000000Z\r\nPRIORITY:1\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
      // Damaged entries give what can be read, and never a broken file.
      "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nDTSTART:not a time\r\nSUMMARY:Odd\r\n",
  };
  const std::string ics = VCalendarsToICalendar(phone);
  EXPECT_NE(ics.find("SUMMARY:Dentist"), std::string::npos) << ics;
  EXPECT_NE(ics.find("DTSTART:20240312T090000"), std::string::npos) << ics;
  EXPECT_NE(ics.find("BEGIN:VTODO"), std::string::npos) << ics;
  EXPECT_EQ(ics.find("not a time"), std::string::npos) << ics;

  std::vector<std::string> back;
  std::string why;
  ASSERT_TRUE(ICalendarToVCalendars(ics, &back, &why)) << why << ics;
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(FirstValue(back[0], "SUMMARY"), "Dentist");
  EXPECT_EQ(FirstValue(back[0], "DTEND"), "20240312T100000");
  EXPECT_EQ(FirstValue(back[0], "VERSION"), "1.0");
  EXPECT_EQ(FirstValue(back[1], "SUMMARY"), "Café");
  EXPECT_EQ(FirstValue(back[1], "DUE"), "20240430T000000Z");
  EXPECT_EQ(FirstValue(back[2], "SUMMARY"), "Odd");
}

TEST(Calendar, WhatIsNoICalendarIsRefused) {
  const std::pair<const char*, std::string> cases[] = {
      {"plain text", "hello there\n"},
      {"a vCard", "BEGIN:VCARD\r\nVERSION:2.1\r\nEND:VCARD\r\n"},
      {"no entries", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nEND:VCALENDAR\r\n"},
      {"binary", std::string("BEGIN:VCALENDAR\r\n\0\0", 19)},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    std::vector<std::string> out;
    std::string why;
    EXPECT_FALSE(ICalendarToVCalendars(text, &out, &why));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(why.empty());
  }
}

class StagedQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("orbpim-staged-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  static StagedChange Add(const std::string& store, const std::string& text) {
    return {store, 1, "", std::vector<BYTE>(text.begin(), text.end()), "file"};
  }
  fs::path folder_;
};

TEST_F(StagedQueueTest, ClaimsTakeTheirStoresAndGiveBackWhatStillWaits) {
  std::string why;
  ASSERT_TRUE(StageChanges(folder_, {Add("contacts", "a"), Add("notes", "n")}, &why)) << why;
  ASSERT_TRUE(StageChanges(folder_, {Add("contacts", "b")}, &why)) << why;
  {
    StagedQueue first(folder_);
    const std::vector<StagedChange> taken = first.Claim({"contacts"});
    ASSERT_EQ(taken.size(), 2u);
    // A second run at the same time finds nothing to send again.
    StagedQueue second(folder_);
    EXPECT_TRUE(second.Claim({"contacts", "notes"}).empty());
    second.Settle({});
    // "b" still waits, sent without an answer; "a" is done.
    StagedChange unanswered = taken[1];
    unanswered.unanswered = true;
    unanswered.sameBefore = 2;
    first.Settle({unanswered});
  }
  StagedQueue next(folder_);
  std::vector<StagedChange> left = next.Claim({"contacts", "notes"});
  ASSERT_EQ(left.size(), 2u);
  std::vector<std::string> texts;
  for (const StagedChange& c : left) texts.emplace_back(c.data.begin(), c.data.end());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"b", "n"}));
  // The lost answer's mark survives the queue; a change never sent carries none.
  for (const StagedChange& c : left) {
    EXPECT_EQ(c.unanswered, c.store == "contacts") << c.store;
    EXPECT_EQ(c.sameBefore, c.store == "contacts" ? 2u : 0u) << c.store;
  }
  next.Settle({});
  StagedQueue empty(folder_);
  EXPECT_TRUE(empty.Claim({"contacts", "notes"}).empty());
}

TEST_F(StagedQueueTest, AClaimOfAProcessThatDiedReturnsToTheQueue) {
  std::string why;
  ASSERT_TRUE(StageChanges(folder_, {Add("contacts", "a")}, &why)) << why;
  const pid_t child = ::fork();
  if (child == 0) {
    StagedQueue dying(folder_);
    dying.Claim({"contacts"});
    ::_exit(0);  // no settling: as if it was killed
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  StagedQueue next(folder_);
  EXPECT_EQ(next.Claim({"contacts"}).size(), 1u);
  // A claim that ends without Settle gives everything back.
}

// Runs ending at once each add their store to the record of last synchronisations: none
// drops another's.
TEST_F(StagedQueueTest, RunsEndingAtOnceKeepEveryStoresLastSync) {
  std::vector<std::string> stores;
  for (int i = 0; i < 16; ++i) stores.push_back("store" + std::to_string(i));
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (const std::string& store : stores) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      char go;
      (void)!::read(start[0], &go, 1);  // all start together when the pipe closes
      std::string why;
      ::_exit(RecordLastSync(folder_, store, S_OK, &why) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto last = ReadLastSyncs(folder_);
  for (const std::string& store : stores) EXPECT_EQ(last.count(store), 1u) << store;
}

TEST(Files, WritingReplacesALinkInsteadOfFollowingIt) {
  const fs::path dir = fs::temp_directory_path() / ("orbpim-files-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "outside") << "keep";
  fs::create_symlink(dir / "outside", dir / "name.txt");
  std::string why;
  ASSERT_TRUE(WriteFileWhole(dir / "name.txt", "new", &why)) << why;
  EXPECT_FALSE(fs::is_symlink(dir / "name.txt"));
  std::ifstream in(dir / "outside");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  // A link where a folder should be is refused.
  fs::create_directory_symlink(fs::temp_directory_path(), dir / "notes");
  EXPECT_FALSE(MakeFolder(dir / "notes", &why));
  fs::remove_all(dir);
}


// Media item data as the media files store packs it: a record, then a metadata blob.
namespace media {

namespace coding = platform::coding;

// Writes blob fields the way the media store does, through the one field list.
struct BlobWriter {
  coding::Writer w;
  void Text(const std::u16string& text) {
    for (char16_t c : text) w.LE16(c);
    w.LE16(0);
  }
  void U32(DWORD v) { w.LE32(v); }
  void I32(LONG v) { w.LE32(static_cast<std::uint32_t>(v)); }
  void Mask(ULONGLONG v) { w.LE64(v); }
  void Binary(const std::vector<BYTE>& b) { w.LE32(static_cast<std::uint32_t>(b.size())).Bytes(b); }
  void Entries(const std::vector<orbpim::PlaylistEntry>& entries) {
    w.LE32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
      w.LE32(orbpim::kPlaylistEntrySize);
      Text(e.title);
      Text(e.path);
      Text(e.third);
    }
  }
};

template <class Record>
std::vector<BYTE> Blob(const Record& record) {
  std::vector<BYTE> bytes;
  coding::Writer(&bytes).LE32(Record::kKind).LE32(1).LE32(Record::kSize);
  BlobWriter writer{coding::Writer(&bytes)};
  orbpim::VisitMetadataFields(record, writer);
  return bytes;
}

std::vector<BYTE> Item(std::u16string name, std::u16string folder, std::uint64_t category,
                       const std::vector<BYTE>& blob, std::uint32_t layout = 1) {
  std::vector<BYTE> bytes;
  coding::Writer w(&bytes);
  w.LE32(layout).LE64(42).LE64(category).LE64(7).LE64(24000);
  // 2023-11-20 20:30:00 UTC as FILETIME, for every time.
  for (int i = 0; i < 3; ++i) w.LE64(133449858000000000ULL);
  w.LE64(0x0100000000000700ULL);
  for (const std::u16string& text : {name, std::u16string(u"mp3"), folder, std::u16string()})
    w.Text(coding::TextCount::Units32, text);
  w.LE32(static_cast<std::uint32_t>(blob.size())).Bytes(blob);
  return bytes;
}

orbpim::AudioMetadata Song() {
  orbpim::AudioMetadata song;
  song.Text(orbpim::kAudioTitle) = u"Harbour Lights";
  song.Text(orbpim::kAudioArtist) = u"The Pier";
  song.Text(orbpim::kAudioAlbum) = u"Coast";
  song.durationMs = 1500;
  song.cover = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  return song;
}

TEST(MediaItems, ARecordReadsWithItsMetadataAndMainFields) {
  const std::vector<BYTE> bytes = Item(u"song.mp3", u"E:\\Music", 1, Blob(Song()));
  const std::optional<MediaItem> item = ReadMediaItem(bytes);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->uid, 42u);
  EXPECT_EQ(MediaKind(*item), "song");
  EXPECT_EQ(MediaPath(*item), u"E:\\Music\\song.mp3");
  EXPECT_EQ(FileTimeText(item->modified), "2023-11-20T20:30:00Z");
  EXPECT_EQ(MediaSummary(*item).dump(),
            R"({"title":"Harbour Lights","artist":"The Pier","album":"Coast"})");
  const nlohmann::ordered_json record = MediaRecordJson(*item);
  EXPECT_EQ(record["formatCode"], 0x1000000u);
  EXPECT_EQ(record["readOnly"], false);
  EXPECT_EQ(record["metadata"]["durationMs"], 1500);
  EXPECT_EQ(record["metadata"]["coverLength"], 7);
  EXPECT_EQ(PictureExtension(MediaPicture(*item)), ".jpg");
}

TEST(MediaItems, APlaylistBecomesOneM3uLinePerEntryWhateverItsTexts) {
  orbpim::PlaylistMetadata playlist;
  playlist.name = u"mix";
  playlist.entries = {{u"Harbour\r\n#EXTINF:-1,forged", u"E:\\Music\\song.mp3", u""},
                      {u"", u"E:\\Music\\a\nb.mp3", u""}};
  const std::optional<MediaItem> item = ReadMediaItem(Item(u"mix.m3u", u"E:\\Playlists", 2, Blob(playlist)));
  ASSERT_TRUE(item);
  EXPECT_EQ(PlaylistM3u(*item),
            "#EXTM3U\r\n#EXTINF:-1,Harbour  #EXTINF:-1,forged\r\nE:\\Music\\song.mp3\r\n"
            "E:\\Music\\a b.mp3\r\n");
}

TEST(MediaItems, DamagedBytesAreRefusedOrMarkedNeverReadPastTheEnd) {
  const std::vector<BYTE> good = Item(u"song.mp3", u"E:\\Music", 1, Blob(Song()));
  // Every cut inside the record refuses it; a cut inside the blob (after its length field
  // was written as the whole blob's) refuses it too, since the blob then runs past the end.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::vector<BYTE> head(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(ReadMediaItem(head));
  }
  EXPECT_FALSE(ReadMediaItem(Item(u"song.mp3", u"", 1, Blob(Song()), /*layout=*/2)));

  // A text count larger than the bytes that remain.
  std::vector<BYTE> lying = good;
  coding::EncodeLE32(lying.data() + 68, 0x7FFFFFFF);
  EXPECT_FALSE(ReadMediaItem(lying));

  // Blobs that do not read: the record stays, the metadata is marked.
  std::vector<BYTE> shortSong = Blob(Song());
  coding::EncodeLE32(shortSong.data() + 8, orbpim::AudioMetadata::kSize - 1);
  std::vector<BYTE> endless = Blob(Song());
  endless.resize(endless.size() - 12);  // the cover now runs past the end
  std::vector<BYTE> unknownKind = {0x99, 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0};
  for (const std::vector<BYTE>* blob : {&shortSong, &endless, &unknownKind}) {
    const std::optional<MediaItem> item = ReadMediaItem(Item(u"song.mp3", u"E:\\Music", 1, *blob));
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->metadataDamaged);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(item->metadata));
    EXPECT_TRUE(MediaPicture(*item).empty());
  }

  // The error marker carries the code the phone or a parser failed with.
  std::vector<BYTE> marker;
  coding::Writer(&marker).LE32(0xFFFFFFFF).LE32(1).LE32(4).LE32(0x80400009);
  const std::optional<MediaItem> failed = ReadMediaItem(Item(u"x.jpg", u"C:\\Data", 10, marker));
  ASSERT_TRUE(failed);
  EXPECT_EQ(MediaRecordJson(*failed)["metadataError"], "0x80400009");
}

}  // namespace media

}  // namespace
}  // namespace orbclient
