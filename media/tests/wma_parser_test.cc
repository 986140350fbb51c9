/*
 * Builds ASF headers by hand and checks what is read from them, through ParseWindowsMedia for song
 * fields, cover and needed length, and through CAsfHeaderInfo for single attributes. The builders
 * nest: a body is finished first, Object puts its id and size in front, and Header wraps the
 * objects and pads the file. Because sizes come from finished bodies, the files are consistent
 * unless a test alters bytes afterwards. The later tests do so with cut files, false lengths and
 * oversized objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsers/asf_header.h"
#include "media/audio_parsers.h"
#include "platform/coding.h"
#include "platform/guid.h"

namespace orbpim {
namespace {

using Bytes = std::vector<BYTE>;
using platform::MakeGuid;
namespace coding = platform::coding;

constexpr GUID kHeader = MakeGuid("{75B22630-668E-11CF-A6D9-00AA0062CE6C}");
constexpr GUID kFileProperties = MakeGuid("{8CABDCA1-A947-11CF-8EE4-00C00C205365}");
constexpr GUID kContent = MakeGuid("{75B22633-668E-11CF-A6D9-00AA0062CE6C}");
constexpr GUID kExtended = MakeGuid("{D2D0A440-E307-11D2-97F0-00A0C95EA850}");
constexpr GUID kExtension = MakeGuid("{5FBF03B5-A92E-11CF-8EE3-00C00C205365}");
constexpr GUID kLibrary = MakeGuid("{44231C94-9498-49D1-A141-1D134E457054}");
constexpr GUID kPadding = MakeGuid("{1806D474-CADF-4509-A4BA-9AABCB96AAE8}");

// The size counts the object's own 24 bytes, 16 of GUID and 8 of size, so a body of 40 bytes is
// written as 64.
Bytes Object(const GUID& id, const Bytes& body) {
  Bytes out;
  coding::PutGuid(&out, id);
  coding::PutLE64(&out, body.size() + 24);
  coding::PutBytes(&out, body);
  return out;
}
// UTF-16LE with its NUL unit.
Bytes Text16(std::u16string_view text) {
  Bytes out;
  for (char16_t c : text) coding::PutLE16(&out, c);
  coding::PutLE16(&out, 0);
  return out;
}
Bytes Header(std::initializer_list<Bytes> objects, std::size_t padTo = 2000) {
  Bytes body;
  coding::PutLE32(&body, std::uint32_t(objects.size()));
  // With the 4-byte count, these two bytes put the first child object at offset 24 + 6 = 30, which
  // later offsets rely on.
  body.insert(body.end(), {1, 2});
  for (const Bytes& o : objects) coding::PutBytes(&body, o);
  Bytes out = Object(kHeader, body);
  // The padding is added after the size was written, so it lies outside the header object. Without
  // it, small files would fall under the 2000 bytes that ParseWindowsMedia wants before it looks
  // at a head.
  if (out.size() < padTo) out.resize(padTo, 0);  // the data object that follows
  return out;
}
Bytes Content(std::u16string_view title, std::u16string_view author) {
  // An empty text is written with length 0 and no bytes, not as a lone NUL.
  const Bytes t = title.empty() ? Bytes() : Text16(title),
              a = author.empty() ? Bytes() : Text16(author);
  const Bytes c = Text16(u"(C) us");
  Bytes body;
  // All five lengths, in bytes, come before the first text; the last two fields are left empty.
  for (std::size_t n : {t.size(), a.size(), c.size(), std::size_t{0}, std::size_t{0}})
    coding::PutLE16(&body, WORD(n));
  for (const Bytes* b : {&t, &a, &c}) coding::PutBytes(&body, *b);
  return Object(kContent, body);
}
struct Descriptor {
  std::u16string name;
  WORD type;
  Bytes value;
};
Bytes Extended(const std::vector<Descriptor>& ds) {
  Bytes body;
  coding::PutLE16(&body, WORD(ds.size()));
  for (const Descriptor& d : ds) {
    const Bytes name = Text16(d.name);
    // Lengths here are in bytes, include the NUL and have only 16 bits, so names and values must
    // stay below 65536 bytes.
    coding::PutLE16(&body, WORD(name.size()));
    coding::PutBytes(&body, name);
    coding::PutLE16(&body, d.type);
    coding::PutLE16(&body, WORD(d.value.size()));
    coding::PutBytes(&body, d.value);
  }
  return Object(kExtended, body);
}
Bytes FileProperties(std::uint64_t play100ns, std::uint64_t prerollMs) {
  // These 40 bytes are fields that stay zero; they bring the play duration to its place. It counts
  // 100 ns units and the preroll counts milliseconds.
  Bytes body(16 + 8 + 8 + 8, 0);
  coding::PutLE64(&body, play100ns);
  coding::PutLE64(&body, 0);
  coding::PutLE64(&body, prerollMs);
  body.resize(body.size() + 4 + 12, 0);
  return Object(kFileProperties, body);
}
Bytes PictureValue(std::size_t n) {
  // After the first byte comes the picture length in bytes 1 to 4, then two NUL-ended texts, then
  // the data. Each data byte is its index modulo 256, so a cover cut at the wrong place shows up.
  Bytes v = {3};
  coding::PutLE32(&v, std::uint32_t(n));
  coding::PutBytes(&v, Text16(u"image/jpeg"));
  coding::PutBytes(&v, Text16(u"cover"));
  for (std::size_t i = 0; i < n; ++i) v.push_back(BYTE(i));
  return v;
}
// A metadata library holding one record on `stream`, inside a header extension.
Bytes Extension(WORD stream, std::u16string_view name, WORD type, const Bytes& value) {
  Bytes lib;
  coding::PutLE16(&lib, 1);
  const Bytes n = Text16(name);
  coding::PutLE16(&lib, 0);
  coding::PutLE16(&lib, stream);
  coding::PutLE16(&lib, WORD(n.size()));
  coding::PutLE16(&lib, type);
  // Unlike in Extended, the value's length has 32 bits, and both lengths stand before the name.
  coding::PutLE32(&lib, std::uint32_t(value.size()));
  coding::PutBytes(&lib, n);
  coding::PutBytes(&lib, value);
  const Bytes inner = Object(kLibrary, lib);
  Bytes body(16, 0);
  coding::PutLE16(&body, 6);
  // The inner object's full size, its 24 leading bytes included, tells how much data the extension
  // holds.
  coding::PutLE32(&body, std::uint32_t(inner.size()));
  coding::PutBytes(&body, inner);
  return Object(kExtension, body);
}
Bytes Dword(std::uint32_t v) {
  Bytes out;
  coding::PutLE32(&out, v);
  return out;
}

TEST(WmaParserTest, AttributesOfTheHeader) {
  const Bytes file = Header({
      FileProperties(3'000'000'000ull + 30'000'000, 3000),  // 303 s less 3 s preroll
      Content(u"Title", u"Author"),
      Object(kPadding, Bytes(40, 0)),
      Extended({{u"WM/AlbumTitle", 0, Text16(u"Album")},
                {u"WM/AlbumArtist", 0, Text16(u"Album Artist")},
                {u"WM/TrackNumber", 3, Dword(7)},
                {u"WM/Year", 0, Text16(u"1999")},
                {u"WM/Genre", 0, Text16(u"Jazz")},
                {u"WM/Composer", 0, Text16(u"Composer")},
                {u"WM/AudioFileURL", 0, Text16(u"http://u")},
                {u"WM/Picture", 1, PictureValue(200)}}),
  });
  AudioMetadata r;
  // Starts at a value other than 0, so the check below proves that the call wrote it.
  DWORD needed = 9;
  ASSERT_TRUE(ParseWindowsMedia(file, &r, &needed));
  EXPECT_EQ(needed, 0u);  // a cover was found
  // 3,030,000,000 units of 100 ns are 303,000 ms; less 3,000 ms of preroll that leaves 300,000.
  EXPECT_EQ(r.durationMs, 300000u);
  EXPECT_EQ(r.Text(kAudioTitle), u"Title");
  // The album artist wins although the Author object comes first in the file, so the order of
  // objects must not decide.
  EXPECT_EQ(r.Text(kAudioArtist), u"Album Artist");  // before Author
  EXPECT_EQ(r.Text(kAudioAlbum), u"Album");
  // A number attribute is turned into decimal text.
  EXPECT_EQ(r.Text(kAudioTrackNumber), u"7");
  EXPECT_EQ(r.Text(kAudioYear), u"1999");
  EXPECT_EQ(r.Text(kAudioGenre), u"Jazz");
  EXPECT_EQ(r.Text(kAudioComposer), u"Composer");
  EXPECT_EQ(r.Text(kAudioCopyright), u"(C) us");
  EXPECT_EQ(r.Text(kAudioUrl), u"http://u");
  ASSERT_EQ(r.cover.size(), 200u);
  EXPECT_EQ(r.cover[199], 199);
}

TEST(WmaParserTest, AuthorAndPicturesOnOtherStreams) {
  const Bytes file =
      Header({Content(u"", u"Author"), Extension(1, u"WM/Picture", 1, PictureValue(150))});
  AudioMetadata r;
  // A caller that does not want the needed length may pass null.
  ASSERT_TRUE(ParseWindowsMedia(file, &r, nullptr));
  EXPECT_EQ(r.Text(kAudioArtist), u"Author");
  EXPECT_EQ(r.cover.size(), 150u);
  // A picture value whose strings have no end, or that claims more bytes than it holds.
  Bytes unended = {3, 10, 0, 0, 0, 'i', 0, 'm', 0};
  Bytes claims = PictureValue(10);
  // Changes the low byte of the picture length from 10 to 255. The cover is then cut to the 10
  // bytes present, while the value with unended texts gives no cover at all.
  claims[1] = 0xFF;
  for (const Bytes* v : {&unended, &claims}) {
    AudioMetadata p;
    ParseWindowsMedia(Header({Extended({{u"WM/Picture", 1, *v}})}), &p, nullptr);
    EXPECT_EQ(p.cover.size(), v == &claims ? 10u : 0u);
  }
}

TEST(WmaParserTest, NeededLengths) {
  const Bytes withTitle = Header({Content(u"T", u"")});
  const Bytes nothing = Header({Object(kPadding, Bytes(10, 0))});
  const Bytes notAsf(50000, 0x41);
  struct Case {
    const char* name;
    Bytes bytes;
    bool found;
    DWORD needed;
  };
  // 128000 asks the caller for a longer head. A head of 1999 bytes is not examined although its
  // title is complete. Once a field is found, or the head is already longer than 128000 bytes, the
  // answer is 0, so a caller does not keep asking.
  const Case cases[] = {
      {"short head not examined", Bytes(withTitle.begin(), withTitle.begin() + 1999), false,
       128000},
      {"fields, no cover", withTitle, true, 0},
      {"nothing found", nothing, false, 128000},
      {"not ASF", notAsf, false, 128000},
      {"large head without fields", Header({}, 130000), false, 0},
  };
  for (const Case& c : cases) {
    AudioMetadata r;
    DWORD needed = 1;
    EXPECT_EQ(ParseWindowsMedia(c.bytes, &r, &needed), c.found) << c.name;
    EXPECT_EQ(needed, c.needed) << c.name;
  }
}

TEST(WmaParserTest, EveryTruncationAndLyingSizes) {
  // Padding is off, so the cuts below fall inside the objects and not in trailing zeros.
  const Bytes file =
      Header({Content(u"Title", u"Author"), Extended({{u"WM/AlbumTitle", 0, Text16(u"Album")}}),
              Extension(2, u"WM/Picture", 1, PictureValue(120))},
             0);
  for (std::size_t n = 0; n <= file.size(); ++n) {
    Bytes head(file.begin(), file.begin() + n);
    CAsfHeaderInfo info;
    // 30 bytes are the header object's fixed part. From there on a cut file opens, and the
    // attributes it reports must be reachable, with null just past the last one.
    EXPECT_EQ(info.Open(head), n >= 30) << n;
    for (std::size_t i = 0; i < info.GetAttributeCount(); ++i) {
      EXPECT_NE(info.GetAttributeByIndex(i), nullptr);
    }
    EXPECT_EQ(info.GetAttributeByIndex(info.GetAttributeCount()), nullptr);
  }
  CAsfHeaderInfo info;
  ASSERT_TRUE(info.Open(file));
  // The picture was stored on stream 2, so it is found under any stream but not under stream 0,
  // where the extended content attributes are.
  EXPECT_EQ(info.GetAttributeIndices(CAsfHeaderInfo::kAnyStream, u"WM/Picture").size(), 1u);
  EXPECT_TRUE(info.GetAttributeIndices(0, u"WM/Picture").empty());
  ASSERT_NE(info.GetAttributeByName(0, u"WM/AlbumTitle"), nullptr);
  EXPECT_EQ(info.GetAttributeByName(0, u"WM/AlbumTitle")->Text(), u"Album");

  // An object that claims more than its parent ends the read; what came before stays.
  Bytes lying = file;
  const std::size_t extended = 30 + Content(u"Title", u"Author").size();
  // Bytes 16 to 23 of an object hold its size. 0xFF in the lowest and 0x7F in the highest make it
  // huge yet still positive as a signed number, so adding it to an offset could overflow.
  lying[extended + 16] = 0xFF;
  lying[extended + 23] = 0x7F;
  // The same reader is opened again, so the album title found above must not linger from the
  // earlier file.
  ASSERT_TRUE(info.Open(lying));
  EXPECT_NE(info.GetAttributeByName(0, u"Title"), nullptr);
  EXPECT_EQ(info.GetAttributeByName(0, u"WM/AlbumTitle"), nullptr);
}

}  // namespace
}  // namespace orbpim
