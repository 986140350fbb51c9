/*
 * Builds ID3v2 tags in memory, byte by byte, and checks what ParseId3v2 makes of them: text,
 * genre, cover picture, duration, whether a tag was found and how many bytes it still asks for.
 * Small builders make single frames, Tag puts the ten-byte header in front of them, and WithAudio
 * places an MPEG frame header behind a finished tag. Parse runs the parser on a fresh record for
 * each call, so the cases share no state and their order does not matter. Malformed input comes
 * from odd flags, false sizes or bytes patched after building.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/audio_parsers.h"
#include "song_bytes.h"

namespace orbpim {
namespace {

using namespace song_bytes;

// Spreads the low 28 bits over four bytes of seven bits each, so no byte has its top bit set. 300
// becomes 0, 0, 2, 44, since 2 * 128 + 44 = 300. Larger numbers would lose their upper bits.
Bytes Synchsafe(std::uint32_t n) {
  return {BYTE((n >> 21) & 0x7F), BYTE((n >> 14) & 0x7F), BYTE((n >> 7) & 0x7F), BYTE(n & 0x7F)};
}

// A frame of `version`: id, size (24-bit, 32-bit or synchsafe), flags from version 3.
Bytes Frame(int version, const std::string& id, const Bytes& body, BYTE flags2 = 0) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out = Ascii(id);
  if (version == 2) {
    // Version 2 frames have a six-byte header: a three-letter id and a three-byte size, with no
    // flags, so flags2 is ignored here.
    out.insert(out.end(), {BYTE(n >> 16), BYTE(n >> 8), BYTE(n)});
  } else {
    // The two size forms agree up to 127 and differ from 128 on: 200 is 0, 0, 0, 200 in version 3
    // but 0, 0, 1, 72 in version 4.
    const Bytes size = version == 4 ? Synchsafe(n) : Be32(n);
    out.insert(out.end(), size.begin(), size.end());
    // flags2 is the second flag byte, which holds the format flags such as compression or
    // unsynchronisation; the first stays zero.
    out.insert(out.end(), {0, flags2});
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// The zero in front of the text is the encoding byte for Latin-1, so the frame body is one byte
// longer than the text.
Bytes TextFrame(int version, const std::string& id, const std::string& latin1) {
  return Frame(version, id, Cat({{0}, Ascii(latin1)}));
}
// The header's size counts what follows the ten header bytes, not the header itself. It is
// computed from the frames given, so extended headers and padding must be passed in as part of
// them.
Bytes Tag(int version, const Bytes& frames, BYTE flags = 0) {
  return Cat({Ascii("ID3"),
              {BYTE(version), 0, flags},
              Synchsafe(static_cast<std::uint32_t>(frames.size())),
              frames});
}
// Inserts a zero byte after every 0xFF.
Bytes Unsynchronise(const Bytes& in) {
  Bytes out;
  for (BYTE b : in) {
    out.push_back(b);
    // The byte goes in whatever follows, even at the end of the input: FF FE becomes FF 00 FE, and
    // a final FF becomes FF 00.
    if (b == 0xFF) out.push_back(0);
  }
  return out;
}

// A fileSize of 0 means that the bytes are the whole file. The record is returned even when no tag
// was found, so a test can also check that nothing was stored.
AudioMetadata Parse(const Bytes& bytes, bool* found = nullptr, DWORD* needed = nullptr,
                    ULONGLONG fileSize = 0) {
  AudioMetadata record;
  DWORD want = 0;
  const bool ok = ParseId3v2(bytes, fileSize ? fileSize : bytes.size(), &record, &want);
  if (found) *found = ok;
  if (needed) *needed = want;
  return record;
}

TEST(GenreTableTest, PublishedOrderWithOurDeviations) {
  const std::vector<std::pair<unsigned, std::u16string>> cases = {
      {0, u"Blues"},         {17, u"Rock"},       {79, u"Hard Rock"},   {80, u"Folk"},
      {132, u"BritPop"},     {133, u"Afro-Punk"}, {134, u"Polsk Punk"}, {143, u"Salsa"},
      {144, u"Trash Metal"}, {145, u"Anime"},     {146, u"Jpop"},       {147, u"Synth Pop"},
  };
  for (const auto& [index, name] : cases) EXPECT_EQ(GenreName(index), name) << index;
  // 148 is one past the last genre and must give an empty name. Together with the loop below, this
  // fails if kGenreCount grows beyond 148 or the table has a gap.
  EXPECT_TRUE(GenreName(148).empty());
  for (unsigned i = 0; i < kGenreCount; ++i) EXPECT_FALSE(GenreName(i).empty()) << i;
}

TEST(Id3v2ParserTest, TextFramesOfEachVersion) {
  struct Case {
    int version;
    std::vector<std::string> ids;  // album, track, artist, composer, copyright, title, year
  };
  const Case cases[] = {
      {2, {"TAL", "TRK", "TP1", "TCM", "TCR", "TT2", "TYE"}},
      {3, {"TALB", "TRCK", "TPE1", "TCOM", "TCOP", "TIT2", "TYER"}},
      {4, {"TALB", "TRCK", "TPE1", "TCOM", "TCOP", "TIT2", "TYER"}},
      // Writers of version 4 put the year in the recording time, as the version defines it.
      {4, {"TALB", "TRCK", "TPE1", "TCOM", "TCOP", "TIT2", "TDRC"}},
  };
  // The order must match that of the ids in each case, because entry i of both lists belongs to
  // the same text, "value i".
  const unsigned fields[] = {kAudioAlbum,     kAudioTrackNumber, kAudioArtist, kAudioComposer,
                             kAudioCopyright, kAudioTitle,       kAudioYear};
  for (const Case& c : cases) {
    Bytes frames;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      const Bytes f = TextFrame(c.version, c.ids[i], "value " + std::to_string(i));
      frames.insert(frames.end(), f.begin(), f.end());
    }
    // A comment body holds the encoding, a three-letter language, a description ended by a zero
    // byte, and then the text. Only that last part may end up in the field.
    const Bytes comment = Frame(c.version, c.version == 2 ? "COM" : "COMM",
                                Cat({{0}, Ascii("eng"), Ascii("desc"), {0}, Ascii("the comment")}));
    frames.insert(frames.end(), comment.begin(), comment.end());
    bool found = false;
    const AudioMetadata r = Parse(Tag(c.version, frames), &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(r.tagType, kTagTypeId3v2);
    for (std::size_t i = 0; i < c.ids.size(); ++i)
      EXPECT_EQ(r.Text(fields[i]), u"value " + std::u16string(1, char16_t(u'0' + i)))
          << "version " << c.version << " " << c.ids[i];
    EXPECT_EQ(r.Text(kAudioComment), u"the comment") << c.version;
  }
}

// TDRC is the year only in version 4 (version 3 has no such frame), and a TYER before it wins.
TEST(Id3v2ParserTest, RecordingTimeStandsForTheYearInVersion4Only) {
  const Bytes both = Cat({TextFrame(4, "TYER", "1999"), TextFrame(4, "TDRC", "2016-05-01")});
  EXPECT_EQ(Parse(Tag(4, both)).Text(kAudioYear), u"1999");
  EXPECT_EQ(Parse(Tag(4, TextFrame(4, "TDRC", "2016-05-01"))).Text(kAudioYear), u"2016-05-01");
  EXPECT_EQ(Parse(Tag(3, TextFrame(3, "TDRC", "2016"))).Text(kAudioYear), u"");
}

TEST(Id3v2ParserTest, TheFourTextEncodings) {
  struct Case {
    BYTE encoding;
    Bytes text;
    std::u16string expected;
  };
  const Case cases[] = {
      {0, {'M', 0xFC, 'l', 'l', 'e', 'r'}, u"M\u00FCller"},
      {0, {'a', 0, 'b'}, u"a"},  // ends at the NUL
      {1, {0xFF, 0xFE, 0xE5, 0x65, 0x2C, 0x67}, u"\u65E5\u672C"},
      {1, {0xFE, 0xFF, 0x65, 0xE5, 0x67, 0x2C, 0, 0, 0x41, 0}, u"\u65E5\u672C"},
      {1, {0xE5, 0x65}, u"\u65E5"},                     // no byte-order mark: little-endian
      {2, {0x65, 0xE5, 0x00, 0x41, 0x00}, u"\u65E5A"},  // odd last byte dropped
      {3, {0xE6, 0x97, 0xA5, 'x'}, u"\u65E5x"},
      {3, {0xC3}, u"\uFFFD"},  // broken UTF-8
      {7, {'a', 'b'}, u""},    // unknown encoding
  };
  for (const Case& c : cases) {
    // The tag is version 3 throughout, though encodings 2 and 3 belong to version 4: the encoding
    // byte alone is expected to decide how the text is read.
    const AudioMetadata r = Parse(Tag(3, Frame(3, "TIT2", Cat({{c.encoding}, c.text}))));
    EXPECT_EQ(r.Text(kAudioTitle), c.expected) << int(c.encoding);
  }
}

TEST(Id3v2ParserTest, GenreNumbersBecomeNames) {
  // A number, bare or in a full pair of parentheses, becomes a name if it is below 148 and has at
  // most six digits. Anything else stays as written: "000017" gives Rock, while "0000017" and
  // "(17" are kept as text.
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {"17", u"Rock"},         {"(17)", u"Rock"},
      {"147", u"Synth Pop"},   {"000017", u"Rock"},
      {"0000017", u"0000017"}, {"148", u"148"},
      {"(200)", u"(200)"},     {"Rock and Roll", u"Rock and Roll"},
      {"()", u"()"},           {"(17", u"(17"},
      {"-1", u"-1"},
  };
  for (const auto& [text, expected] : cases) {
    const AudioMetadata r = Parse(Tag(4, TextFrame(4, "TCON", text)));
    EXPECT_EQ(r.Text(kAudioGenre), expected) << text;
  }
}

TEST(Id3v2ParserTest, HeaderAcceptance) {
  const Bytes frames = TextFrame(3, "TIT2", "t");
  struct Case {
    Bytes bytes;
    bool found;
  };
  const Bytes v4Footer = Tag(4, TextFrame(4, "TIT2", "t"), 0x10);
  Bytes topBitSize = Tag(3, frames);
  // Bytes 6 to 9 of the header hold the synchsafe size, so a set top bit in byte 7 makes the size
  // invalid.
  topBitSize[7] |= 0x80;
  Bytes revision1 = Tag(3, frames);
  // Byte 4 is the revision, which Tag writes as 0.
  revision1[4] = 1;
  const Case cases[] = {
      {Tag(3, frames), true},
      {Tag(3, frames, 0x20), true},   // experimental
      {Tag(3, frames, 0x10), false},  // undefined in 2.3
      {Tag(3, frames, 0x01), false},
      {Tag(4, TextFrame(4, "TIT2", "t"), 0x01), false},
      {v4Footer, true},
      {topBitSize, false},
      {revision1, false},
      {Cat({Ascii("junk ID3 before"), Tag(3, frames)}), true},  // not at offset 0
      {Cat({Ascii("ID3"), {5, 0, 0, 0, 0, 0, 1}}), false},      // version 5
      {Ascii("no tag in here at all"), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    bool found = false;
    const AudioMetadata r = Parse(cases[i].bytes, &found);
    EXPECT_EQ(found, cases[i].found) << i;
    // A rejected header must leave the record without a title, even though a readable title frame
    // follows it.
    EXPECT_EQ(r.Text(kAudioTitle), cases[i].found ? u"t" : u"") << i;
  }
}

TEST(Id3v2ParserTest, UnsynchronisationAndExtendedHeaders) {
  // Title "\xFF\xFEx": 0xFF bytes that unsynchronisation escapes.
  const Bytes titleBody = {0, 0xFF, 0xFE, 'x', 0xFF};
  // The last character matters too: its 0xFF ends the body, so the zero byte inserted after it
  // must also be removed.
  const std::u16string title = u"\u00FF\u00FEx\u00FF";
  struct Case {
    const char* name;
    Bytes tag;
  };
  // 2.3: the whole tag is unsynchronised, the frame size counts the original bytes.
  Bytes v3Body = Unsynchronise(Frame(3, "TIT2", titleBody));
  // The body grows from 5 to 7 bytes when escaped. The tag size therefore counts 17 stored bytes,
  // 10 of frame header and 7 of body, while the frame's own size still says 5.
  Bytes v3Tag = Cat({Ascii("ID3"), {3, 0, 0x80}, Synchsafe(std::uint32_t(v3Body.size())), v3Body});
  // 2.4: per frame (flag 0x02), the frame size counts the stored bytes.
  const Bytes v4Frame = Frame(4, "TIT2", Unsynchronise(titleBody), 0x02);
  // 2.4 with the header flag: every frame is unsynchronised.
  const Bytes v4All = Tag(4, Frame(4, "TIT2", Unsynchronise(titleBody)), 0x80);
  // Extended headers: 2.3 size without itself (6), 2.4 synchsafe size with itself.
  const Bytes v3Ext = Tag(3, Cat({Be32(6), {0, 0, 0, 0, 0, 0}, Frame(3, "TIT2", titleBody)}), 0x40);
  const Bytes v4Ext = Tag(4, Cat({Synchsafe(6), {1, 0}, Frame(4, "TIT2", titleBody)}), 0x40);
  // All cases must give the same title. In the last two, extra bytes stand before the text
  // encoding, a four-byte length or one group byte, and have to be skipped or they would be read
  // as text.
  const Case cases[] = {
      {"2.3 unsync", v3Tag},
      {"2.4 frame unsync", Tag(4, v4Frame)},
      {"2.4 tag unsync", v4All},
      {"2.3 extended", v3Ext},
      {"2.4 extended", v4Ext},
      {"2.4 data length indicator", Tag(4, Frame(4, "TIT2", Cat({Synchsafe(5), titleBody}), 0x01))},
      {"2.3 grouping", Tag(3, Frame(3, "TIT2", Cat({{9}, titleBody}), 0x20))},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.tag).Text(kAudioTitle), title) << c.name;

  // Compressed or encrypted frames are stepped over.
  const Bytes skipped = Tag(3, Cat({Frame(3, "TIT2", titleBody, 0x80), TextFrame(3, "TALB", "a")}));
  // The title's body is in fact plain, so an empty title shows that the flag alone made the parser
  // skip it. The album shows that it went on at the right offset.
  const AudioMetadata r = Parse(skipped);
  EXPECT_EQ(r.Text(kAudioTitle), u"");
  EXPECT_EQ(r.Text(kAudioAlbum), u"a");
  // An extended header claiming more than the tag leaves no frames.
  EXPECT_EQ(Parse(Tag(3, Cat({Be32(1000), Frame(3, "TIT2", titleBody)}), 0x40)).Text(kAudioTitle),
            u"");
}

Bytes Picture(BYTE encoding, const std::string& mime, BYTE type, std::size_t bytes) {
  // The body is the encoding, the MIME type with its closing zero, the picture type, and the
  // description with its closing zero. Image data starts right after that.
  Bytes body = Cat({{encoding}, Ascii(mime), {0, type}, Ascii("cover"), {0}});
  for (std::size_t i = 0; i < bytes; ++i) body.push_back(BYTE(i));
  return body;
}

TEST(Id3v2ParserTest, CoverPictures) {
  struct Case {
    Bytes body;
    std::size_t cover;
  };
  // The expected cover is the number of image bytes, or 0 for a refused picture. 100 bytes is the
  // least accepted and 99 is refused; types 3 and 0 pass, 4 does not; the case of the MIME type is
  // ignored.
  const Case cases[] = {
      {Picture(0, "image/jpeg", 3, 100), 100},
      {Picture(3, "image/png", 0, 500), 500},
      {Picture(0, "image/jpg", 3, 100), 100},
      {Picture(0, "IMAGE/JPEG", 3, 100), 100},
      {Picture(0, "image/jpeg", 3, 99), 0},
      {Picture(0, "image/jpeg", 4, 100), 0},
      {Picture(1, "image/jpeg", 3, 100), 0},
      {Picture(0, "image/gif", 3, 100), 0},
      {Bytes{0, 'i', 'm'}, 0},
      {Bytes{0}, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const AudioMetadata r = Parse(Tag(3, Frame(3, "APIC", cases[i].body)));
    EXPECT_EQ(r.cover.size(), cases[i].cover) << i;
    if (cases[i].cover) {
      // Image byte i has the value i, so this catches a cover that starts too early or too late.
      EXPECT_EQ(r.cover[5], 5) << i;
    }
  }
  // The first accepted picture wins.
  const AudioMetadata two = Parse(Tag(3, Cat({Frame(3, "APIC", Picture(0, "image/png", 3, 120)),
                                              Frame(3, "APIC", Picture(0, "image/png", 3, 200))})));
  EXPECT_EQ(two.cover.size(), 120u);
}

// An MPEG frame header 5 bytes after the tag, followed by enough bytes for the estimate.
Bytes WithAudio(const Bytes& tag, Bytes frame, std::size_t after = 1100) {
  Bytes out = Cat({tag, {0, 0, 0, 0, 0}, frame});
  // Sets the length to exactly `after` bytes behind the tag, filling with zeros. The estimate
  // needs a minimum there: 1100 bytes suffice and 1034 do not.
  out.resize(tag.size() + after, 0);
  return out;
}

TEST(Id3v2ParserTest, Durations) {
  const Bytes tag = Tag(3, TextFrame(3, "TIT2", "t"));
  const Bytes mpeg1Layer3At128 = {0xFF, 0xFB, 0x90, 0x00};  // 128 kbit/s, 44.1 kHz
  const Bytes mpeg2Layer3At64 = {0xFF, 0xF3, 0x80, 0x00};   // 64 kbit/s, 22.05 kHz
  const Bytes mpeg1Layer2At192 = {0xFF, 0xFD, 0xA0, 0x00};  // 192 kbit/s
  const Bytes mpeg1Layer3At48k = {0xFF, 0xFB, 0x94, 0x00};  // 48 kHz
  // The Xing mark stands 36 bytes into the frame, after the 4-byte header and 32 bytes of side
  // information for MPEG-1 stereo. Flags of 3 announce both a frame count and a byte count, flags
  // of 1 only the frame count.
  Bytes xingFull = Cat({mpeg1Layer3At48k, Bytes(32, 0), Ascii("Xing"), Be32(3), Be32(1000),
                        Be32(384000)});  // 384 bytes a frame at 48 kHz: 128 kbit/s
  Bytes xingFramesOnly = Cat({mpeg1Layer3At128, Bytes(32, 0), Ascii("Xing"), Be32(1), Be32(1000)});
  const std::uint64_t audio = 160000;  // bytes after the tag
  struct Case {
    const char* name;
    Bytes bytes;
    DWORD expected;
  };
  // The estimate is bytes * 8 / kbit/s in milliseconds, rounded down: 160000 * 8 / 128 = 10000,
  // and at 192 it is 6666. The 5000 of the Xing case without a byte count matches 256 kbit/s,
  // twice the header's rate. FF E3 has only eleven leading one bits and must not count as a frame
  // header.
  const Case cases[] = {
      {"TLEN wins", WithAudio(Tag(3, Cat({TextFrame(3, "TLEN", "4321")})), mpeg1Layer3At128), 4321},
      {"TLEN zero: estimate", WithAudio(Tag(3, TextFrame(3, "TLEN", "0")), mpeg1Layer3At128),
       10000},
      {"MPEG-1 layer III", WithAudio(tag, mpeg1Layer3At128), 10000},
      {"MPEG-2 layer III", WithAudio(tag, mpeg2Layer3At64), 20000},
      {"MPEG-1 layer II", WithAudio(tag, mpeg1Layer2At192), 6666},
      {"Xing with counts", WithAudio(tag, xingFull), 10000},
      {"Xing without byte count doubles", WithAudio(tag, xingFramesOnly), 5000},
      {"bad bitrate index", WithAudio(tag, {0xFF, 0xFB, 0xF0, 0x00}), 0},
      {"no sync", WithAudio(tag, {0xFF, 0xE3, 0x90, 0x00}), 0},
      {"too few bytes after the tag", WithAudio(tag, mpeg1Layer3At128, 1034), 0},
  };
  for (const Case& c : cases) {
    // The file size is that of the plain title tag plus the audio. The tag with TLEN "0" has the
    // same 22 bytes, so its estimate comes out at exactly 10000 as well.
    const AudioMetadata r = Parse(c.bytes, nullptr, nullptr, tag.size() + audio);
    EXPECT_EQ(r.durationMs, c.expected) << c.name;
  }
}

TEST(Id3v2ParserTest, EveryTruncationReadsWhatFits) {
  // The 20 zero bytes are padding after the last frame. They count in the tag's size, so a head
  // that ends inside them still has to ask for more.
  const Bytes tag = Tag(4, Cat({TextFrame(4, "TIT2", "title"), TextFrame(4, "TPE1", "artist"),
                                Frame(4, "APIC", Picture(0, "image/png", 3, 300)), Bytes(20, 0)}));
  for (std::size_t n = 0; n <= tag.size(); ++n) {
    const Bytes head(tag.begin(), tag.begin() + n);
    bool found = false;
    DWORD needed = 0;
    const AudioMetadata r = Parse(head, &found, &needed, tag.size());
    EXPECT_EQ(found, n >= 10) << n;
    // From the ten header bytes on, the tag's full length is known and asked for. Shorter heads
    // show no tag and ask for nothing, and neither does the complete tag.
    EXPECT_EQ(needed, n >= 10 && n < tag.size() ? tag.size() : 0u) << n;
    // A frame is read only when it fits whole.
    if (n < 10 + 15) {
      EXPECT_EQ(r.Text(kAudioTitle), u"") << n;
    }
    if (n == tag.size()) {
      EXPECT_EQ(r.Text(kAudioArtist), u"artist");
      EXPECT_EQ(r.cover.size(), 300u);
    }
  }
}

TEST(Id3v2ParserTest, LyingFrameSizesEndTheTag) {
  Bytes frames = Cat({TextFrame(3, "TIT2", "t"), TextFrame(3, "TALB", "a")});
  // The title frame takes 12 bytes and the album's id the next 4, so index 16 is the top byte of
  // the album's size, which becomes 0x7F000002.
  frames[16] = 0x7F;  // the album frame's size: more than the tag holds
  const AudioMetadata r = Parse(Tag(3, frames));
  // Frames read before the false size are kept.
  EXPECT_EQ(r.Text(kAudioTitle), u"t");
  EXPECT_EQ(r.Text(kAudioAlbum), u"");
  // A frame of size 0 is stepped over.
  EXPECT_EQ(Parse(Tag(3, Cat({Frame(3, "TIT2", {}), TextFrame(3, "TALB", "a")}))).Text(kAudioAlbum),
            u"a");
}

}  // namespace
}  // namespace orbpim
