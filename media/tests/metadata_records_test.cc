/*
 * Checks the metadata record serializer against blobs written out by hand, so that both directions
 * are held to fixed bytes and not merely to each other. The layout cases build records, compare
 * the written bytes, then parse the handmade bytes back to an equal record. The other tests cover
 * error markers, texts with an embedded NUL, malformed blobs and the presence mask. A blob opens
 * with three little-endian words, for kind, version and a size, and its fields follow in number
 * order.
 */
#include "media/metadata_records.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

using Bytes = std::vector<BYTE>;

// Hand-built blob pieces: each integer spelled out byte by byte, low byte first.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Repeat(const Bytes& piece, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}
// A text with nothing in it is still stored as its two-byte terminator, so an empty record carries
// one kNul for each of its text fields.
const Bytes kNul = {0x00, 0x00};
const Bytes kZero32 = {0x00, 0x00, 0x00, 0x00};
const Bytes kVersion = {0x01, 0x00, 0x00, 0x00};

TEST(MetadataRecordsTest, BlobLayouts) {
  AudioMetadata audio;
  audio.Text(kAudioAlbum) = u"Ab";
  // A character outside ASCII shows that texts are stored as UTF-16 units: this one must come out
  // as E9 00, not as the two bytes UTF-8 would give.
  audio.Text(kAudioYear) = u"\u00E9";
  audio.tagType = kTagTypeId3v2;
  audio.durationMs = 0x01020304;
  audio.cover = {0xAA, 0xBB};
  audio.field23 = 0xFFFFFFFE;

  ImageMetadata image;
  image.Text(kImageCameraMake) = u"M";
  image.Text(69) = u"z";
  image.thumbnail = {0xFF, 0xD8, 0xFF};
  // A value's mask bit is its field number less 18, the number of the first value field. Width is
  // field 43, hence bit 25.
  image.SetValue(kImageWidth, 640);                        // mask bit 25
  // A negative value is kept as its 32-bit two's complement pattern, so -2 is expected as FE FF FF
  // FF.
  image.SetValue(66, -2);                                  // mask bit 48, the last value field
  // Set last although it comes first in the blob: position depends on the field number and not on
  // the order of the SetValue calls.
  image.SetValue(ImageMetadata::kFirstValue, 0x11223344);  // mask bit 0

  VideoMetadata video;
  video.Text(7) = u"v";
  video.binary = {0x01};
  video.SetValue(kVideoDuration, 5);  // mask bit 0
  // Video values start at field 12, so field 19 gets bit 19 - 12 = 7. Together with bit 0 the low
  // mask word becomes 0x81.
  video.SetValue(19, 0xA0B0C0D0);     // mask bit 7

  PlaylistMetadata playlist;
  playlist.name = u"P";
  // Only the middle text of the first entry and the first two of the second are filled, so an
  // entry's empty texts must keep their places as bare terminators.
  playlist.entries = {{u"", u"E:\\a.mp3", u""}, {u"t", u"b", u""}};

  struct Case {
    const char* what;
    MetadataRecord record;
    Bytes blob;
  };
  // The third header word is not the blob's length. It counts four bytes for itself and for each
  // numbered field, however long the field's content is: audio has fields 1 to 23, so 24 * 4 = 96,
  // while the empty audio blob takes 12 + 18 * 2 + 4 * 4 = 64 bytes. In the same way an image
  // gives 70 * 4 = 0x118 and a playlist entry 4 * 4 = 16, even when its path alone fills 18 bytes.
  const std::vector<Case> cases = {
      {"empty audio: 64 bytes", AudioMetadata{},
       Cat({{0x10, 0, 0, 0}, kVersion, {96, 0, 0, 0}, Repeat(kNul, 18), Repeat(kZero32, 4)})},
      {"audio", audio,
       Cat({{0x10, 0, 0, 0},
            kVersion,
            {96, 0, 0, 0},
            {'A', 0, 'b', 0, 0, 0},       // 1 album
            Repeat(kNul, 15),             // 2..16
            {0xE9, 0x00, 0, 0},           // 17 year
            kNul,                         // 18
            {0x02, 0, 0, 0},              // 19 tag type
            {0x04, 0x03, 0x02, 0x01},     // 20 duration
            {0x02, 0, 0, 0, 0xAA, 0xBB},  // 21, 22 cover
            {0xFE, 0xFF, 0xFF, 0xFF}})},  // 23
      {"empty image: 252 bytes", ImageMetadata{},
       Cat({{0x20, 0, 0, 0},
            kVersion,
            {0x18, 0x01, 0, 0},
            Repeat(kNul, 13),
            kZero32,
            Repeat(kZero32, 2 + 49),
            Repeat(kNul, 3)})},
      {"image", image,
       Cat({{0x20, 0, 0, 0},
            kVersion,
            {0x18, 0x01, 0, 0},
            // texts 1..13
            Repeat(kNul, 5),
            {'M', 0, 0, 0},
            Repeat(kNul, 7),
            // 14, 15 thumbnail
            {0x03, 0, 0, 0, 0xFF, 0xD8, 0xFF},
            // 16, 17 the mask
            {0x01, 0x00, 0x00, 0x02},
            {0x00, 0x00, 0x01, 0x00},
            // 18, 19..42, 43 the width, 44..65, 66
            {0x44, 0x33, 0x22, 0x11},
            Repeat(kZero32, 24),
            {0x80, 0x02, 0, 0},
            Repeat(kZero32, 22),
            {0xFE, 0xFF, 0xFF, 0xFF},
            // 67..69
            kNul,
            kNul,
            {'z', 0, 0, 0}})},
      {"empty video: 70 bytes", VideoMetadata{},
       Cat({{0x30, 0, 0, 0},
            kVersion,
            {80, 0, 0, 0},
            Repeat(kNul, 7),
            kZero32,
            Repeat(kZero32, 10)})},
      {"video", video,
       Cat({{0x30, 0, 0, 0},
            kVersion,
            {80, 0, 0, 0},
            // texts 1..7
            Repeat(kNul, 6),
            {'v', 0, 0, 0},
            // 8, 9
            {0x01, 0, 0, 0, 0x01},
            // 10, 11 the mask
            {0x81, 0, 0, 0},
            kZero32,
            // 12 the duration, 13..18, 19
            {0x05, 0, 0, 0},
            Repeat(kZero32, 6),
            {0xD0, 0xC0, 0xB0, 0xA0}})},
      {"empty playlist: 24 bytes", PlaylistMetadata{},
       Cat({{0x40, 0, 0, 0}, kVersion, {24, 0, 0, 0}, kNul, kZero32, kZero32, kNul})},
      {"playlist", playlist,
       Cat({{0x40, 0, 0, 0},
            kVersion,
            {24, 0, 0, 0},
            // name, entry count
            {'P', 0, 0, 0},
            {0x02, 0, 0, 0},
            // entry 1: size, title, path, third
            {16, 0, 0, 0},
            kNul,
            {'E', 0, ':', 0, '\\', 0, 'a', 0, '.', 0, 'm', 0, 'p', 0, '3', 0, 0, 0},
            kNul,
            // entry 2
            {16, 0, 0, 0},
            {'t', 0, 0, 0},
            {'b', 0, 0, 0},
            kNul,
            // fields 4 and 5
            kZero32,
            kNul})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes blob;
    ASSERT_EQ(SerializeMetadata(c.record, &blob), S_OK);
    EXPECT_EQ(blob, c.blob);
    MetadataRecord back;
    // Parses the handmade blob and not the one just written, so a mistake shared by writer and
    // reader cannot cancel itself out.
    ASSERT_EQ(ParseMetadata(c.blob, &back), S_OK);
    EXPECT_EQ(back, c.record);
  }
}

TEST(MetadataRecordsTest, ErrorMarker) {
  Bytes blob;
  // The marker is a 16-byte blob: FF FF FF FF as its kind, version 1, size 4 and then the HRESULT,
  // low byte first. ORB_E_NOT_FOUND, 0x80100025, ends it as 25 00 10 80.
  ASSERT_EQ(MakeErrorMetadata(ORB_E_NOT_FOUND, &blob), S_OK);
  EXPECT_EQ(blob,
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x25, 0x00, 0x10, 0x80}));
  MetadataRecord record;
  EXPECT_EQ(ParseMetadata(blob, &record), ORB_E_NOT_FOUND);
  ImageMetadata image;
  // The image parser hands back the carried code too, and does not answer with a wrong-kind error.
  EXPECT_EQ(ParseImageMetadata(blob, &image), ORB_E_NOT_FOUND);
  EXPECT_EQ(MakeErrorMetadata(ORB_E_NOT_FOUND, nullptr), ORB_E_POINTER);
}

TEST(MetadataRecordsTest, ATextEndsAtItsFirstNul) {
  PlaylistMetadata playlist;
  // The explicit length 5 keeps the NUL and the text after it in the string; without it
  // construction would stop at "ab" and the test would prove nothing.
  playlist.name = std::u16string(u"ab\0cd", 5);
  Bytes blob;
  ASSERT_EQ(SerializeMetadata(playlist, &blob), S_OK);
  // An empty playlist takes 24 bytes with its name's terminator included, so "ab" adds just two
  // units, 4 bytes.
  EXPECT_EQ(blob.size(), 24u + 4);
  MetadataRecord back;
  ASSERT_EQ(ParseMetadata(blob, &back), S_OK);
  EXPECT_EQ(std::get<PlaylistMetadata>(back).name, u"ab");
}

// Builds an empty image whose body stays the same while the declared size varies, so a differing
// result can come only from the size word. For example 0x17, 0x01 declares 279, one below the 280
// an image needs.
Bytes ImageBlob(std::uint8_t sizeLow, std::uint8_t sizeHigh) {
  return Cat({{0x20, 0, 0, 0},
              kVersion,
              {sizeLow, sizeHigh, 0, 0},
              Repeat(kNul, 13),
              kZero32,
              Repeat(kZero32, 51),
              Repeat(kNul, 3)});
}

TEST(MetadataRecordsTest, ParseRefusesWhatDoesNotHoldTogether) {
  const Bytes image = ImageBlob(0x18, 0x01);
  const Bytes playlistHead = Cat({{0x40, 0, 0, 0}, kVersion, {24, 0, 0, 0}, kNul});
  struct Case {
    const char* what;
    Bytes blob;
    HRESULT image;  // ParseImageMetadata
    HRESULT any;    // ParseMetadata
  };
  // Each blob has one expected result from the image parser and one from the general parser. They
  // differ for audio and playlist blobs: the image parser stops at the foreign kind before looking
  // at the content, so even the audio blob with size 95 is a wrong format to it. A size above the
  // known one and bytes after the last field are accepted. Lengths and counts are checked against
  // the bytes present, as with the thumbnail length of 0x7FFFFFFF and the entry count that only
  // three entries follow.
  const std::vector<Case> cases = {
      {"nothing", {}, ORB_E_UNEXPECTED, ORB_E_UNEXPECTED},
      {"15 bytes", Bytes(image.begin(), image.begin() + 15), ORB_E_UNEXPECTED, ORB_E_UNEXPECTED},
      {"an error marker carrying success",
       Cat({{0xFF, 0xFF, 0xFF, 0xFF}, kVersion, {4, 0, 0, 0}, kZero32}), ORB_E_UNEXPECTED,
       ORB_E_UNEXPECTED},
      {"an unknown kind", Cat({{0x50, 0, 0, 0}, kVersion, {4, 0, 0, 0}, kZero32}),
       ORB_E_WRONG_FORMAT, ORB_E_WRONG_FORMAT},
      {"an audio blob",
       Cat({{0x10, 0, 0, 0}, kVersion, {96, 0, 0, 0}, Repeat(kNul, 18), Repeat(kZero32, 4)}),
       ORB_E_WRONG_FORMAT, S_OK},
      {"image size 279", ImageBlob(0x17, 0x01), ORB_E_IMAGE_BLOB_TOO_SMALL,
       ORB_E_IMAGE_BLOB_TOO_SMALL},
      {"image size 300", ImageBlob(0x2C, 0x01), S_OK, S_OK},
      {"image cut in its last text", Bytes(image.begin(), image.end() - 1), ORB_E_UNEXPECTED,
       ORB_E_UNEXPECTED},
      {"image with trailing bytes", Cat({image, {1, 2, 3}}), S_OK, S_OK},
      {"thumbnail longer than the blob",
       Cat({{0x20, 0, 0, 0},
            kVersion,
            {0x18, 0x01, 0, 0},
            Repeat(kNul, 13),
            {0xFF, 0xFF, 0xFF, 0x7F},
            Repeat(kZero32, 60)}),
       ORB_E_UNEXPECTED, ORB_E_UNEXPECTED},
      {"audio size 95",
       Cat({{0x10, 0, 0, 0}, kVersion, {95, 0, 0, 0}, Repeat(kNul, 18), Repeat(kZero32, 4)}),
       ORB_E_WRONG_FORMAT, ORB_E_UNEXPECTED},
      {"a playlist announcing 4 billion entries",
       Cat({playlistHead,
            {0xFF, 0xFF, 0xFF, 0xFF},
            Repeat(Cat({{16, 0, 0, 0}, kNul, kNul, kNul}), 3)}),
       ORB_E_WRONG_FORMAT, ORB_E_UNEXPECTED},
      {"a playlist entry of size 17",
       Cat({playlistHead, {1, 0, 0, 0}, {17, 0, 0, 0}, kNul, kNul, kNul, kZero32, kNul}),
       ORB_E_WRONG_FORMAT, ORB_E_UNEXPECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageMetadata image = {};
    image.texts[0] = u"untouched";
    EXPECT_EQ(ParseImageMetadata(c.blob, &image), c.image);
    // A failed parse must leave the caller's record as it was, so the text planted above has to
    // survive.
    if (FAILED(c.image)) {
      EXPECT_EQ(image.texts[0], u"untouched");
    }
    MetadataRecord any;
    EXPECT_EQ(ParseMetadata(c.blob, &any), c.any);
  }
}

TEST(MetadataRecordsTest, PresenceBits) {
  ImageMetadata image;
  EXPECT_FALSE(image.HasValue(kImageHeight));
  image.SetValue(kImageHeight, 480);
  EXPECT_TRUE(image.HasValue(kImageHeight));
  // Height is field 44, so its bit is 44 - 18 = 26.
  EXPECT_EQ(image.presence, 1ull << 26);
  // Field 17 holds half of the mask itself, so asking for it must give false and not a bit
  // computed from 17 - 18.
  EXPECT_FALSE(image.HasValue(17));  // not a value field
  VideoMetadata video;
  video.SetValue(18, 7);
  // Video counts from field 12: 18 - 12 = 6.
  EXPECT_EQ(video.presence, 1ull << 6);
  EXPECT_EQ(MetadataKindOf(video), kMetadataKindVideo);
}

}  // namespace
}  // namespace orbpim
