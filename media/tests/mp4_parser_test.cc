/*
 * Drives the MP4 metadata parser with small files assembled box by box. The helpers nest from a
 * single box up to a whole song, and the tests vary that song's brand, handler, layout, box sizes
 * and length. Besides the record, the tests watch the needed length, by which the parser asks for
 * a longer head of the file when something it wants lies beyond the bytes given. The last test
 * goes through ExtractAudioMetadata, which chooses between ID3v2 and MP4 items by format and
 * content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/audio_parsers.h"
#include "song_bytes.h"

namespace orbpim {
namespace {

using namespace song_bytes;

// The big-endian size counts the 8-byte header as well as the body, so a box with a 10-byte body
// declares 18.
Bytes Box(const std::string& type, const Bytes& body) {
  return Cat({Be32(std::uint32_t(body.size() + 8)), Ascii(type), body});
}
// An item's value sits in an inner data box behind two 32-bit words, a type and a locale. A
// one-letter title therefore takes 8 + 8 + 8 + 1 = 25 bytes.
Bytes Item(const std::string& type, const Bytes& value) {
  return Box(type, Box("data", Cat({Be32(1), Be32(0), value})));
}
Bytes Ftyp(const std::string& brand = "M4A ") { return Box("ftyp", Cat({Ascii(brand), Be32(0)})); }
// Version 0 of the media header, with 32-bit times. Duration is counted in units of the scale, so
// seconds are duration / scale.
Bytes Mdhd0(std::uint32_t scale, std::uint32_t duration) {
  return Box("mdhd", Cat({Be32(0), Be32(0), Be32(0), Be32(scale), Be32(duration), Be32(0)}));
}
// The mdhd argument is placed ahead of the handler box unchanged, so a caller may pass several
// boxes joined together, as the long track table below does.
Bytes Track(const std::string& handler, const Bytes& mdhd) {
  return Box(
      "trak",
      Box("mdia", Cat({mdhd, Box("hdlr", Cat({Be32(0), Be32(0), Ascii(handler), Bytes(12, 0)}))})));
}
Bytes Meta(const Bytes& items) {
  return Box("meta",
             Cat({Be32(0), Box("hdlr", Cat({Be32(0), Be32(0), Ascii("mdir"), Bytes(12, 0)})),
                  Box("ilst", items)}));
}
Bytes Cover(std::size_t n) {
  Bytes out(n);
  // The multiplier 7 makes neighbouring bytes differ, and the pattern repeats only after 256
  // bytes, so a cover copied from a slightly wrong offset does not compare equal.
  for (std::size_t i = 0; i < n; ++i) out[i] = BYTE(i * 7);
  return out;
}

Bytes Song(const Bytes& items, const std::string& handler = "soun",
           const std::string& brand = "M4A ") {
  // The 100 extra units make the track 5.002 seconds long, which lets the tests see that the
  // fraction is dropped and 5000 ms reported.
  return Cat({Ftyp(brand), Box("moov", Cat({Track(handler, Mdhd0(44100, 44100 * 5 + 100)),
                                            Box("udta", Meta(items))}))});
}

Bytes FullItems() {
  return Cat({
      Item("\251nam", Ascii("Title")),
      Item("\251ART", Ascii("Artist")),
      Item("\251alb", Ascii("Album")),
      Item("\251day", Ascii("2004")),
      Item("\251wrt", Ascii("Composer")),
      Item("cprt", Ascii("Copyright")),
      Item("\251cmt", Ascii("Comment")),
      Item("\251url", Ascii("http://x")),
      Item("\251grp", Ascii("Group")),
      Item("\251too", Ascii("Encoder")),
      Item("gnre", {0, 18}),
      Item("trkn", {0, 0, 0, 3, 0, 9, 0, 0}),
      Item("disk", {0, 0, 0, 1, 0, 2}),
      Box("----", Cat({Box("mean", Ascii("com.apple.iTunes")), Box("name", Ascii("x"))})),
      Item("\251nam", Ascii("Second title")),  // the first wins
      Item("covr", Cover(300)),
  });
}

TEST(Mp4ParserTest, ItemsAndDuration) {
  AudioMetadata r;
  // Starts nonzero so that the check for 0 proves the parser wrote it.
  DWORD needed = 7;
  ASSERT_TRUE(ParseMp4Items(Song(FullItems()), &r, &needed));
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(r.Text(kAudioTitle), u"Title");
  EXPECT_EQ(r.Text(kAudioArtist), u"Artist");
  EXPECT_EQ(r.Text(kAudioAlbum), u"Album");
  EXPECT_EQ(r.Text(kAudioYear), u"2004");
  EXPECT_EQ(r.Text(kAudioComposer), u"Composer");
  EXPECT_EQ(r.Text(kAudioCopyright), u"Copyright");
  EXPECT_EQ(r.Text(kAudioComment), u"Comment");
  EXPECT_EQ(r.Text(kAudioUrl), u"http://x");
  EXPECT_EQ(r.Text(kAudioGenre), u"Rock");  // index 17 plus one
  EXPECT_EQ(r.Text(kAudioTrackNumber), u"3");
  EXPECT_EQ(r.cover, Cover(300));
  EXPECT_EQ(r.durationMs, 5000u);  // whole seconds
  EXPECT_EQ(r.tagType, 0u);
}

TEST(Mp4ParserTest, BrandsHandlersAndLayouts) {
  const Bytes title = Item("\251nam", Ascii("T"));
  // Version 1 has 64-bit times, here 16 zero bytes, and a 64-bit duration after the 32-bit scale.
  // 61500 / 1000 is 61.5 seconds, reported as 61000 ms.
  const Bytes mdhd1 =
      Box("mdhd", Cat({{1, 0, 0, 0}, Bytes(16, 0), Be32(1000), Be32(0), Be32(61500), Be32(0)}));
  // QuickTime-style meta: no version and flags before its children.
  const Bytes quickTimeMeta = Box(
      "meta",
      Cat({Box("hdlr", Cat({Be32(0), Be32(0), Ascii("mdir"), Bytes(12, 0)})), Box("ilst", title)}));
  struct Case {
    const char* name;
    Bytes bytes;
    bool found;
    DWORD duration;
  };
  // An unaccepted brand or a video handler rejects the file although its title is readable. Where
  // a title is found but no track is present, the parse succeeds with duration 0. A zero time
  // scale must not be divided by, and with no title either, nothing is found.
  const Case cases[] = {
      {"M4A", Song(title), true, 5000},
      {"mp42", Song(title, "soun", "mp42"), true, 5000},
      {"3gp6", Song(title, "soun", "3gp6"), true, 5000},
      {"isom", Song(title, "soun", "isom"), false, 0},
      {"video", Song(title, "vide"), false, 0},
      {"mdhd version 1",
       Cat({Ftyp(), Box("moov", Cat({Box("trak", Box("mdia", mdhd1)), Box("udta", Meta(title))}))}),
       true, 61000},
      {"QuickTime meta", Cat({Ftyp(), Box("moov", Box("udta", quickTimeMeta))}), true, 0},
      {"free before moov",
       Cat({Ftyp(), Box("free", Bytes(10, 0)), Box("moov", Box("udta", Meta(title)))}), true, 0},
      // As ffmpeg writes an M4A unless asked to put the movie box first.
      {"mdat before moov",
       Cat({Ftyp(), Box("mdat", Bytes(10, 0)), Box("moov", Box("udta", Meta(title)))}), true, 0},
      {"mdat then another box", Cat({Ftyp(), Box("mdat", Bytes(10, 0)), Box("uuid", Bytes(4, 0))}),
       false, 0},
      {"no moov", Ftyp(), false, 0},
      {"not ftyp first", Cat({Box("moov", Box("udta", Meta(title))), Ftyp()}), false, 0},
      {"zero time scale", Cat({Ftyp(), Box("moov", Track("soun", Mdhd0(0, 5)))}), false, 0},
  };
  for (const Case& c : cases) {
    AudioMetadata r;
    DWORD needed = 0;
    EXPECT_EQ(ParseMp4Items(c.bytes, &r, &needed), c.found) << c.name;
    EXPECT_EQ(r.durationMs, c.duration) << c.name;
    EXPECT_EQ(r.Text(kAudioTitle), c.found && std::string(c.name) != "zero time scale" ? u"T" : u"")
        << c.name;
  }
}

// A head that ends inside the media data, or just after it, asks for the movie box behind it
// (only the caller knows whether the file goes on).
TEST(Mp4ParserTest, MovieBoxBehindTheMediaData) {
  const Bytes file = Cat({Ftyp(), Box("mdat", Bytes(5000, 0)),
                          Box("moov", Box("udta", Meta(Item("\251nam", Ascii("T")))))});
  // The ftyp box takes 16 bytes and the media data 8 + 5000, so the media data ends at 5024 and
  // the parser asks for 6024 bytes.
  const std::size_t mdatEnd = Ftyp().size() + 8 + 5000;
  AudioMetadata r;
  DWORD needed = 0;
  EXPECT_FALSE(ParseMp4Items(std::span(file).first(2000), &r, &needed));
  EXPECT_EQ(needed, mdatEnd + 1000);
  // The request may exceed the file, here 6024 against 5117 bytes, and a span must not be cut
  // longer than its source, hence the minimum.
  EXPECT_TRUE(ParseMp4Items(std::span(file).first(std::min<std::size_t>(needed, file.size())), &r,
                            &needed));
  EXPECT_EQ(r.Text(kAudioTitle), u"T");
  EXPECT_EQ(needed, 0u);

  // Cut inside a long track table: the items behind it are asked for with the movie box.
  const Bytes longTrack =
      Cat({Ftyp(), Box("moov", Cat({Track("soun", Cat({Mdhd0(1000, 5000), Box("stbl", Bytes(4000, 0))})),
                                     Box("udta", Meta(Item("\251nam", Ascii("T"))))}))});
  EXPECT_TRUE(ParseMp4Items(std::span(longTrack).first(1000), &r, &needed));
  EXPECT_EQ(needed, longTrack.size() + 1000);
  // Clears the title left by the earlier calls, so the one checked next can come only from this
  // parse.
  r = AudioMetadata();
  EXPECT_TRUE(ParseMp4Items(longTrack, &r, &needed));
  EXPECT_EQ(r.Text(kAudioTitle), u"T");
  EXPECT_EQ(needed, 0u);

  const Bytes noMovie = Cat({Ftyp(), Box("mdat", Bytes(100, 0))});
  EXPECT_FALSE(ParseMp4Items(noMovie, &r, &needed));
  // The media data ends exactly where the bytes do, at 124, so the request is 1124.
  EXPECT_EQ(needed, noMovie.size() + 1000);
}

TEST(Mp4ParserTest, LoopingAndLyingBoxes) {
  const Bytes title = Item("\251nam", Ascii("T"));
  const Bytes album = Item("\251alb", Ascii("A"));
  // Each bad box stands between a good title and a good album. Size 0 would keep a cursor that
  // adds the size on the same spot forever.
  Bytes zeroSized = Song(Cat({title, Bytes{0, 0, 0, 0, 'x', 'x', 'x', 'x'}, album}));
  Bytes tooLong = Song(Cat({title, Be32(0x7FFFFFFF), Ascii("\251alb"), album}));
  // Size 3 is smaller than the box's own 8-byte header.
  Bytes tiny = Song(Cat({title, Be32(3), Ascii("\251alb"), album}));
  // A 64-bit size that lies.
  Bytes large =
      Song(Cat({title, Be32(1), Ascii("\251alb"), Be32(0xFFFFFFFF), Be32(0xFFFFFFFF), album}));
  Bytes moovZero = Cat({Ftyp(), Be32(0), Ascii("moov"), Box("udta", Meta(Cat({title, album})))});
  for (const Bytes* bytes : {&zeroSized, &tooLong, &tiny, &large}) {
    AudioMetadata r;
    EXPECT_TRUE(ParseMp4Items(*bytes, &r, nullptr));
    EXPECT_EQ(r.Text(kAudioTitle), u"T");
    EXPECT_EQ(r.Text(kAudioAlbum), u"");  // nothing after the bad box is trusted
  }
  AudioMetadata r;
  EXPECT_TRUE(ParseMp4Items(moovZero, &r, nullptr));  // size 0: to the end of the file
  EXPECT_EQ(r.Text(kAudioAlbum), u"A");
}

TEST(Mp4ParserTest, EveryTruncationAsksForTheItemItNeeds) {
  const Bytes song = Song(FullItems());
  const std::size_t coverEnd = song.size();  // the cover is the last item
  // Tries each prefix from no bytes to the whole song. The prefix is copied into its own buffer,
  // so it ends exactly at n.
  for (std::size_t n = 0; n <= song.size(); ++n) {
    AudioMetadata r;
    DWORD needed = 0;
    const bool found = ParseMp4Items(Bytes(song.begin(), song.begin() + n), &r, &needed);
    if (needed != 0) {
      // A request no longer than what was already given would have the caller read the same head
      // again without progress.
      EXPECT_GT(needed, n) << n;
      EXPECT_LE(needed, song.size() + 1000) << n;
    }
    // True when the cut falls inside the cover's 300 bytes, at least one byte in. The cover's end
    // is then known from its box sizes and must be asked for exactly.
    if (n + 300 > coverEnd && n < coverEnd) {
      EXPECT_EQ(needed, coverEnd + 1000) << n;
    }
    // A cover is delivered whole or not at all.
    if (n < coverEnd) {
      EXPECT_TRUE(r.cover.empty()) << n;
    }
    if (found) {
      EXPECT_FALSE(r.Text(kAudioTitle).empty() && r.durationMs == 0) << n;
    }
  }
}

TEST(AudioExtractTest, NeededLengthRules) {
  // An M4A with an ID3v2 tag is read as ID3v2; without, as MP4 items.
  const Bytes id3 =
      Cat({Ascii("ID3"), {3, 0, 0, 0, 0, 0, 11}, Ascii("TIT2"), Be32(1), {0, 0}, {0}});
  AudioMetadata r;
  DWORD needed = 5;
  EXPECT_TRUE(ExtractAudioMetadata(kFormatM4a, id3, 100, &r, &needed));
  EXPECT_EQ(r.tagType, kTagTypeId3v2);

  // An MP4 whose cover item runs past the head: its end plus 1000.
  const Bytes song = Song(FullItems());
  // Leaves 200 of the cover's 300 bytes. Title and duration come earlier, so the call succeeds
  // while still asking for more.
  const Bytes head(song.begin(), song.end() - 100);
  r = {};
  EXPECT_TRUE(ExtractAudioMetadata(kFormatM4a, head, 1000000, &r, &needed));
  EXPECT_EQ(needed, song.size() + 1000);
  // Only ID3v2 for MP3: the MP4 items are not looked at.
  r = {};
  EXPECT_FALSE(ExtractAudioMetadata(kFormatMp3, song, song.size(), &r, &needed));
  // The call before left a nonzero length here, so 0 shows that a refusal clears it.
  EXPECT_EQ(needed, 0u);
  // A truncated ID3v2 tag asks for its end.
  const Bytes cut(id3.begin(), id3.end() - 3);
  EXPECT_TRUE(ExtractAudioMetadata(kFormatMp3, cut, 1000, &r, &needed));
  EXPECT_EQ(needed, id3.size());
  // Other formats: nothing.
  EXPECT_FALSE(ExtractAudioMetadata(0x1001, song, song.size(), &r, &needed));
  EXPECT_EQ(needed, 0u);
}

}  // namespace
}  // namespace orbpim
