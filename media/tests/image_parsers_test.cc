#include "media/image_parsers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orbpim {
namespace {

using Bytes = std::vector<BYTE>;

void Append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }
Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Be16(std::uint32_t v) { return {BYTE(v >> 8), BYTE(v)}; }
Bytes Be32(std::uint32_t v) { return {BYTE(v >> 24), BYTE(v >> 16), BYTE(v >> 8), BYTE(v)}; }

// A JPEG file: SOI, the segments added, then SOS and a few bytes of scan data.
class Jpeg {
 public:
  // Pushed byte by byte: GCC reads a two-byte initializer list of a member as uninitialised.
  Jpeg() {
    bytes_.push_back(0xFF);
    bytes_.push_back(0xD8);
  }
  Jpeg& Segment(BYTE marker, const Bytes& body) {
    Append(&bytes_, {0xFF, marker});
    Append(&bytes_, Be16(static_cast<std::uint32_t>(body.size() + 2)));
    Append(&bytes_, body);
    return *this;
  }
  Jpeg& Sof0(std::uint16_t width, std::uint16_t height, BYTE precision = 8, BYTE components = 3,
             BYTE marker = 0xC0) {
    Bytes body = {precision};
    Append(&body, Be16(height));
    Append(&body, Be16(width));
    body.push_back(components);
    for (BYTE c = 0; c < components; ++c) Append(&body, {BYTE(c + 1), 0x11, 0});
    return Segment(marker, body);
  }
  Jpeg& Raw(const Bytes& b) {
    Append(&bytes_, b);
    return *this;
  }
  Bytes Done() const {
    Bytes out = bytes_;
    Append(&out, {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9});
    return out;
  }

 private:
  Bytes bytes_;
};

// The TIFF structure of an EXIF segment: IFD0, an optional EXIF sub-IFD (named by a 0x8769
// entry of IFD0) and an optional IFD1, then the values that do not fit in an entry.
class Exif {
 public:
  enum Ifd { kIfd0, kSub, kIfd1 };

  explicit Exif(bool little = true) : little_(little) {}

  Exif& Entry(Ifd ifd, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
              std::uint32_t value) {
    ifds_[ifd].push_back({tag, type, count, value, {}});
    return *this;
  }
  Exif& Text(Ifd ifd, std::uint16_t tag, const std::string& text, bool terminate = true) {
    Bytes data = Ascii(text);
    if (terminate) data.push_back(0);
    ifds_[ifd].push_back({tag, 2, static_cast<std::uint32_t>(data.size()), 0, data});
    return *this;
  }
  Exif& Rational(Ifd ifd, std::uint16_t tag, std::uint32_t num, std::uint32_t den) {
    Bytes data = U32(num);
    Append(&data, U32(den));
    ifds_[ifd].push_back({tag, 5, 1, 0, data});
    return *this;
  }
  Exif& Short(Ifd ifd, std::uint16_t tag, std::uint16_t v) {
    return Entry(ifd, tag, 3, 1, little_ ? v : std::uint32_t{v} << 16);
  }
  // A LONG entry holding the offset of `data`.
  Exif& Pointer(Ifd ifd, std::uint16_t tag, const Bytes& data) {
    ifds_[ifd].push_back({tag, 4, 1, 0, data, true});
    return *this;
  }
  // Overrides where IFD0's next-IFD offset and its sub-IFD entry point.
  Exif& Ifd1At(std::uint32_t offset) {
    ifd1At_ = offset;
    return *this;
  }
  Exif& SubAt(std::uint32_t offset) {
    subAt_ = offset;
    return *this;
  }

  static constexpr std::uint32_t kIfd0Offset = 8;

  Bytes Tiff() const {
    std::vector<Item> ifd0 = ifds_[kIfd0];
    if (!ifds_[kSub].empty() || subAt_) ifd0.push_back({0x8769, 4, 1, 0, {}});
    const std::uint32_t subOffset = kIfd0Offset + IfdSize(ifd0, true);
    const std::uint32_t ifd1Offset = subOffset + IfdSize(ifds_[kSub]);
    std::uint32_t dataOffset = ifd1Offset + IfdSize(ifds_[kIfd1]);
    if (!ifds_[kSub].empty() || subAt_) ifd0.back().value = subAt_.value_or(subOffset);

    Bytes out = little_ ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
    Append(&out, U32(kIfd0Offset));
    Bytes data;
    const auto writeIfd = [&](const std::vector<Item>& items, std::uint32_t next,
                              bool always = false) {
      if (items.empty() && !always) return;
      Append(&out, U16(static_cast<std::uint16_t>(items.size())));
      for (const Item& it : items) {
        Append(&out, U16(it.tag));
        Append(&out, U16(it.type));
        Append(&out, U32(it.count));
        if (it.data.empty()) {
          Append(&out, U32(it.value));
        } else if (it.data.size() <= 4 && !it.pointer) {
          Bytes inline4 = it.data;
          inline4.resize(4);
          Append(&out, inline4);
        } else {
          Append(&out, U32(dataOffset + static_cast<std::uint32_t>(data.size())));
          Append(&data, it.data);
        }
      }
      Append(&out, U32(next));
    };
    writeIfd(ifd0, ifd1At_.value_or(ifds_[kIfd1].empty() ? 0 : ifd1Offset), true);
    writeIfd(ifds_[kSub], 0);
    writeIfd(ifds_[kIfd1], 0);
    Append(&out, data);
    return out;
  }
  Bytes Segment() const {
    Bytes body = Ascii(std::string("Exif\0\0", 6));
    Append(&body, Tiff());
    return body;
  }

 private:
  struct Item {
    std::uint16_t tag, type;
    std::uint32_t count, value;
    Bytes data;
    bool pointer = false;
  };
  static std::uint32_t IfdSize(const std::vector<Item>& items, bool always = false) {
    return items.empty() && !always ? 0 : static_cast<std::uint32_t>(2 + 12 * items.size() + 4);
  }
  Bytes U16(std::uint16_t v) const { return little_ ? Bytes{BYTE(v), BYTE(v >> 8)} : Be16(v); }
  Bytes U32(std::uint32_t v) const {
    return little_ ? Bytes{BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)} : Be32(v);
  }

  bool little_;
  std::vector<Item> ifds_[3];
  std::optional<std::uint32_t> ifd1At_, subAt_;
};

struct Parsed {
  bool found = false;
  DWORD needed = 0;
  ImageMetadata record;
};
Parsed Jpg(const Bytes& b) {
  Parsed p;
  p.found = ParseJpegMetadata(b, &p.record, &p.needed);
  return p;
}

// 3 x 2 pixels, rows top down: distinct bytes so that order and channel swaps show.
const Bytes kRgb3x2 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
// Its BMP: 54 header bytes, then row 2 then row 1, each pixel BGR and 3 zero bytes of padding.
Bytes Bmp3x2() {
  Bytes b = {'B', 'M', 78, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0,
             1, 0, 24, 0};
  b.resize(54, 0);
  Append(&b, {12, 11, 10, 15, 14, 13, 18, 17, 16, 0, 0, 0, 3, 2, 1, 6, 5, 4, 9, 8, 7, 0, 0, 0});
  return b;
}
const Bytes kJpegThumb = {0xFF, 0xD8, 0xFF, 0xDB, 0xAA, 0xBB, 0xFF, 0xD9};

TEST(BmpTest, RowsBottomUpInBgrWithPadding) {
  EXPECT_EQ(MakeBmpFromRgb(kRgb3x2, 3, 2), Bmp3x2());
  EXPECT_EQ(MakeBmpFromRgb(kRgb3x2, 3, 2).size(), 78u);
  // A row of 4 pixels needs no padding.
  EXPECT_EQ(MakeBmpFromRgb(Bytes(24, 7), 4, 2).size(), 54u + 24u);
  // Only exactly width x height x 3 bytes make a BMP.
  EXPECT_TRUE(MakeBmpFromRgb(Bytes(17, 0), 3, 2).empty());
  EXPECT_TRUE(MakeBmpFromRgb(Bytes(19, 0), 3, 2).empty());
  EXPECT_TRUE(MakeBmpFromRgb({}, 0, 2).empty());
  EXPECT_TRUE(MakeBmpFromRgb(Bytes(6, 0), 0xFFFFFFFF, 0xFFFFFFFF).empty());
}

TEST(JpegTest, Sof0GivesSizeAndDepthAndAsksForNothingMore) {
  const Parsed p = Jpg(Jpeg().Segment(0xDB, Bytes(10, 1)).Sof0(640, 480).Done());
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.needed, kNoMoreBytesHelp);
  EXPECT_EQ(p.record.Value(kImageWidth), 640);
  EXPECT_EQ(p.record.Value(kImageHeight), 480);
  EXPECT_EQ(p.record.Value(kImageBitsPerPixel), 24);
  EXPECT_TRUE(p.record.thumbnail.empty());

  // Zero values are not stored; a grey image has 8 bits.
  const Parsed zero = Jpg(Jpeg().Sof0(0, 0, 8, 0).Done());
  EXPECT_FALSE(zero.record.HasValue(kImageWidth));
  EXPECT_FALSE(zero.record.HasValue(kImageHeight));
  EXPECT_FALSE(zero.record.HasValue(kImageBitsPerPixel));
  EXPECT_EQ(Jpg(Jpeg().Sof0(1, 1, 8, 1).Done()).record.Value(kImageBitsPerPixel), 8);
  // The start-of-image marker is searched for; a head that ends at once has told all it can.
  Bytes junkFirst = {0x00, 0x12, 0xFF};
  Append(&junkFirst, Jpeg().Sof0(33, 22).Done());
  EXPECT_EQ(Jpg(junkFirst).record.Value(kImageWidth), 33);
  const Parsed bare = Jpg(Bytes{0xFF, 0xD8});
  EXPECT_TRUE(bare.found);
  EXPECT_EQ(bare.needed, kNoMoreBytesHelp);
}

// Progressive and the other frame kinds share the frame header; the markers between them
// that are other segments (DHT, JPG, DAC) are not frame headers.
TEST(JpegTest, EveryStartOfFrameGivesTheSize) {
  for (BYTE marker : {0xC1, 0xC2, 0xC3, 0xC5, 0xC7, 0xC9, 0xCB, 0xCD, 0xCF})
    EXPECT_EQ(Jpg(Jpeg().Sof0(7, 5, 8, 3, marker).Done()).record.Value(kImageWidth), 7)
        << int(marker);
  for (BYTE marker : {0xC4, 0xC8, 0xCC, 0xBF, 0xDB})
    EXPECT_FALSE(Jpg(Jpeg().Sof0(7, 5, 8, 3, marker).Done()).record.HasValue(kImageWidth))
        << int(marker);
}

TEST(JpegTest, NotAJpeg) {
  for (const Bytes& b : {Bytes{}, Bytes{0xFF}, Ascii("GIF89a....."), Bytes{0xD8, 0xFF}}) {
    const Parsed p = Jpg(b);
    EXPECT_FALSE(p.found);
    EXPECT_EQ(p.needed, 0u);
  }
}

TEST(JpegTest, SegmentPastTheBytesAsksForItsEnd) {
  const Bytes full = Jpeg().Sof0(8, 8).Segment(0xE1, Bytes(300, 0)).Done();
  const Bytes head(full.begin(), full.begin() + 100);
  const Parsed p = Jpg(head);
  EXPECT_TRUE(p.found);  // SOF0 came first
  EXPECT_EQ(p.needed, 2u + 19u + 2u + 302u);
  EXPECT_EQ(p.record.Value(kImageWidth), 8);

  // Nothing found before it: not found, but the request stands.
  EXPECT_EQ(Jpg(Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x01, 0x00, 0}).needed, 4u + 256u);
  EXPECT_FALSE(Jpg(Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x01, 0x00, 0}).found);
  // Cut inside the length field or after the fill bytes: the length is asked for.
  EXPECT_EQ(Jpg(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00}).needed, 6u);
  EXPECT_EQ(Jpg(Bytes{0xFF, 0xD8, 0xFF, 0xFF}).needed, 7u);
}

TEST(JpegTest, WalkStopsAtScanAtJunkAndAtBadLengths) {
  // Segments after the start of scan are image data, not metadata.
  Bytes afterScan = Jpeg().Done();
  Append(&afterScan, Jpeg().Sof0(5, 5).Done());
  EXPECT_FALSE(Jpg(afterScan).record.HasValue(kImageWidth));
  // Standalone markers and fill bytes are stepped over.
  EXPECT_EQ(Jpg(Jpeg().Raw({0xFF, 0xD0, 0xFF, 0xFF, 0x01}).Sof0(5, 6).Done())
                .record.Value(kImageHeight), 6);
  // A length below 2 or a byte that is no marker ends the walk with what was read.
  for (const Bytes& bad : {Bytes{0xFF, 0xE0, 0x00, 0x01}, Bytes{0xFF, 0xE0, 0x00, 0x00},
                           Bytes{0x12, 0x34}}) {
    const Parsed p = Jpg(Jpeg().Sof0(7, 7).Raw(bad).Sof0(9, 9).Done());
    EXPECT_EQ(p.record.Value(kImageWidth), 7);
    EXPECT_EQ(p.needed, kNoMoreBytesHelp);
  }
}

Bytes JfifBody(BYTE w, BYTE h, const Bytes& pixels) {
  Bytes body = Ascii(std::string("JFIF\0", 5));
  Append(&body, {1, 2, 0, 0, 1, 0, 1, w, h});
  Append(&body, pixels);
  return body;
}
Bytes JfxxBody(BYTE code, const Bytes& rest) {
  Bytes body = Ascii(std::string("JFXX\0", 5));
  body.push_back(code);
  Append(&body, rest);
  return body;
}

TEST(JpegTest, App0Thumbnails) {
  Bytes rgbJfxx = {3, 2};
  Append(&rgbJfxx, kRgb3x2);
  const struct {
    const char* name;
    Bytes segment;
    Bytes thumbnail;
  } cases[] = {
      {"JFIF RGB", JfifBody(3, 2, kRgb3x2), Bmp3x2()},
      {"JFIF without thumbnail", JfifBody(0, 0, {}), {}},
      {"JFIF pixels short of width x height", JfifBody(3, 2, Bytes(17, 1)), {}},
      {"JFIF width 0", JfifBody(0, 2, Bytes(0)), {}},
      {"JFXX JPEG", JfxxBody(0x10, kJpegThumb), kJpegThumb},
      {"JFXX RGB", JfxxBody(0x13, rgbJfxx), Bmp3x2()},
      {"JFXX palette", JfxxBody(0x11, {1, 1, 0}), {}},
      {"JFXX cut", Ascii(std::string("JFXX\0", 5)), {}},
      {"other APP0", Ascii("AVI1xxxxxxxxxxxxxxx"), {}},
  };
  for (const auto& c : cases) {
    const Parsed p = Jpg(Jpeg().Segment(0xE0, c.segment).Sof0(3, 2).Done());
    EXPECT_EQ(p.record.thumbnail, c.thumbnail) << c.name;
    EXPECT_EQ(p.needed, c.thumbnail.empty() ? kNoMoreBytesHelp : 0u) << c.name;
    EXPECT_TRUE(p.found) << c.name;
  }
  // The first thumbnail stays.
  const Parsed two = Jpg(Jpeg()
                             .Segment(0xE0, JfxxBody(0x10, kJpegThumb))
                             .Segment(0xE0, JfifBody(3, 2, kRgb3x2))
                             .Done());
  EXPECT_EQ(two.record.thumbnail, kJpegThumb);
}

Exif FullExif(bool little) {
  return Exif(little)
      .Text(Exif::kIfd0, 0x010F, "Maker")
      .Text(Exif::kIfd0, 0x0110, "Model X100")
      .Text(Exif::kIfd0, 0x0132, "2024:05:06 07:08:09")
      .Rational(Exif::kIfd0, 0x011A, 72, 1)
      .Rational(Exif::kIfd0, 0x011B, 300, 2)
      .Text(Exif::kSub, 0x9003, "2024:01:02 03:04:05")
      .Text(Exif::kSub, 0x9004, "2024:01:02 03:04:06")
      .Rational(Exif::kSub, 0x829A, 1, 250)
      .Short(Exif::kIfd1, 0x0103, 6)
      .Pointer(Exif::kIfd1, 0x0201, kJpegThumb)
      .Entry(Exif::kIfd1, 0x0202, 4, 1, static_cast<std::uint32_t>(kJpegThumb.size()));
}

void ExpectFullExif(const ImageMetadata& r) {
  EXPECT_EQ(r.Text(kImageCameraMake), u"Maker");
  EXPECT_EQ(r.Text(kImageCameraModel), u"Model X100");
  EXPECT_EQ(r.Text(kImageDateTime), u"2024:05:06 07:08:09");
  EXPECT_EQ(r.Text(kImageCaptureTime), u"2024:01:02 03:04:05");
  EXPECT_EQ(r.Text(kImageDigitisedTime), u"2024:01:02 03:04:06");
  EXPECT_EQ(r.Value(kImageXResolutionNumerator), 72);
  EXPECT_EQ(r.Value(kImageXResolutionDenominator), 1);
  EXPECT_EQ(r.Value(kImageYResolutionNumerator), 300);
  EXPECT_EQ(r.Value(kImageYResolutionDenominator), 2);
  EXPECT_EQ(r.Value(kImageExposureNumerator), 1);
  EXPECT_EQ(r.Value(kImageExposureDenominator), 250);
  EXPECT_EQ(r.thumbnail, kJpegThumb);
}

TEST(ExifTest, BothByteOrders) {
  for (const bool little : {true, false}) {
    const Parsed p = Jpg(Jpeg().Segment(0xE1, FullExif(little).Segment()).Sof0(64, 48).Done());
    SCOPED_TRACE(little ? "II" : "MM");
    EXPECT_TRUE(p.found);
    EXPECT_EQ(p.needed, 0u);
    ExpectFullExif(p.record);
    EXPECT_EQ(p.record.Value(kImageWidth), 64);
  }
}

TEST(ExifTest, RgbStripThumbnail) {
  for (const bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    const auto thumb = [&](std::uint16_t compression, std::uint16_t photometric,
                           const Bytes& strip) {
      Exif e(little);
      e.Short(Exif::kIfd1, 0x0100, 3).Short(Exif::kIfd1, 0x0101, 2)
          .Short(Exif::kIfd1, 0x0103, compression).Short(Exif::kIfd1, 0x0106, photometric)
          .Pointer(Exif::kIfd1, 0x0111, strip);
      return Jpg(Jpeg().Segment(0xE1, e.Segment()).Done()).record.thumbnail;
    };
    EXPECT_EQ(thumb(1, 2, kRgb3x2), Bmp3x2());
    EXPECT_TRUE(thumb(6, 2, kRgb3x2).empty());
    EXPECT_TRUE(thumb(1, 6, kRgb3x2).empty());
    // The strip must lie inside the bytes.
    EXPECT_TRUE(thumb(1, 2, Bytes(kRgb3x2.begin(), kRgb3x2.end() - 1)).empty());
  }
  // Width and height as LONG values too.
  Exif longs;
  longs.Entry(Exif::kIfd1, 0x0100, 4, 1, 3).Entry(Exif::kIfd1, 0x0101, 4, 1, 2)
      .Short(Exif::kIfd1, 0x0103, 1).Short(Exif::kIfd1, 0x0106, 2)
      .Pointer(Exif::kIfd1, 0x0111, kRgb3x2);
  EXPECT_EQ(Jpg(Jpeg().Segment(0xE1, longs.Segment()).Done()).record.thumbnail, Bmp3x2());
}

TEST(ExifTest, TextRules) {
  const std::string longText(300, 'm');
  const Exif e = Exif()
                     .Text(Exif::kIfd0, 0x0132, "2001:01:01 00:00:00")
                     .Text(Exif::kIfd0, 0x0132, "2002:02:02 00:00:00")  // first wins
                     .Text(Exif::kIfd0, 0x010F, "Abc")                  // inline, count 4
                     .Text(Exif::kIfd0, 0x0110, longText)               // 255 at most
                     .Text(Exif::kSub, 0x9003, std::string(80, '9'))    // 50 at most
                     .Text(Exif::kSub, 0x9004, std::string("12\0" "34", 5), false)  // to the NUL
                     .Entry(Exif::kSub, 0x9004, 2, 3, 0x00434241);  // "ABC", later: ignored
  const ImageMetadata r = Jpg(Jpeg().Segment(0xE1, e.Segment()).Done()).record;
  EXPECT_EQ(r.Text(kImageDateTime), u"2001:01:01 00:00:00");
  EXPECT_EQ(r.Text(kImageCameraMake), u"Abc");
  EXPECT_EQ(r.Text(kImageCameraModel), std::u16string(255, u'm'));
  EXPECT_EQ(r.Text(kImageCaptureTime), std::u16string(50, u'9'));
  EXPECT_EQ(r.Text(kImageDigitisedTime), u"12");

  const auto make = [](const Exif& x) {
    return Jpg(Jpeg().Segment(0xE1, x.Segment()).Done()).record.Text(kImageCameraMake);
  };
  // Without NUL: up to its count. Another type than ASCII: skipped.
  EXPECT_EQ(make(Exif().Text(Exif::kIfd0, 0x010F, "Maker", false)), u"Maker");
  EXPECT_EQ(make(Exif().Entry(Exif::kIfd0, 0x010F, 7, 4, 0x41414141)), u"");
  // A count that lies: up to the end of the bytes; an offset past them: nothing.
  EXPECT_EQ(make(Exif().Entry(Exif::kIfd0, 0x010F, 2, 0xFFFFFFFF, 0)), u"II*");
  EXPECT_EQ(make(Exif().Entry(Exif::kIfd0, 0x010F, 2, 10, 0xFFFFFFF0)), u"");
}

TEST(ExifTest, ValuesOutsideTheBytesAreSkipped) {
  const Exif e = Exif()
                     .Entry(Exif::kIfd0, 0x011A, 5, 1, 0xFFFFFFFC)  // 8 bytes past the end
                     .Entry(Exif::kIfd0, 0x011B, 3, 1, 8)           // not a rational
                     .Short(Exif::kIfd1, 0x0103, 6)
                     .Entry(Exif::kIfd1, 0x0201, 4, 1, 8)
                     .Entry(Exif::kIfd1, 0x0202, 4, 1, 0xFFFFFFFF);  // a lying length
  const Parsed p = Jpg(Jpeg().Segment(0xE1, e.Segment()).Done());
  EXPECT_FALSE(p.record.HasValue(kImageXResolutionNumerator));
  EXPECT_FALSE(p.record.HasValue(kImageYResolutionNumerator));
  EXPECT_TRUE(p.record.thumbnail.empty());
  EXPECT_EQ(p.needed, kNoMoreBytesHelp);
}

TEST(ExifTest, CyclesAndHugeCountsEndQuickly) {
  const auto parse = [](const Exif& e) { return Jpg(Jpeg().Segment(0xE1, e.Segment()).Done()); };
  const Exif base = Exif().Text(Exif::kIfd0, 0x010F, "Maker");

  // IFD1 is IFD0 again; the sub-IFD is IFD0 again or points at itself.
  EXPECT_EQ(parse(Exif(base).Ifd1At(Exif::kIfd0Offset)).record.Text(kImageCameraMake), u"Maker");
  EXPECT_EQ(parse(Exif(base).SubAt(Exif::kIfd0Offset)).record.Text(kImageCameraMake), u"Maker");
  Exif selfSub = Exif(base).Text(Exif::kSub, 0x9003, "2020:01:01 00:00:00");
  selfSub.Entry(Exif::kSub, 0x8769, 4, 1, 8 + 2 + 24 + 4);
  EXPECT_EQ(parse(selfSub).record.Text(kImageCaptureTime), u"2020:01:01 00:00:00");

  // An IFD0 of 65535 entries does not fit: nothing is read.
  Bytes huge = Ascii(std::string("Exif\0\0II*\0\x08\0\0\0\xFF\xFF", 16));
  Append(&huge, Bytes(100, 0));
  EXPECT_FALSE(Jpg(Jpeg().Segment(0xE1, huge).Done()).record.HasValue(kImageWidth));
  EXPECT_TRUE(Jpg(Jpeg().Segment(0xE1, huge).Done()).record.Text(kImageCameraMake).empty());

  // A sub-IFD of 100 entries or more is passed over and IFD1 still read; one that does not
  // fit ends the EXIF parse before IFD1.
  Exif big = Exif(base).Pointer(Exif::kIfd1, 0x0201, kJpegThumb)
                 .Entry(Exif::kIfd1, 0x0202, 4, 1, static_cast<std::uint32_t>(kJpegThumb.size()));
  for (int i = 0; i < 100; ++i) big.Entry(Exif::kSub, 0x9003, 2, 0, 0);
  EXPECT_EQ(parse(big).record.thumbnail, kJpegThumb);
  Exif lost = Exif(base).Pointer(Exif::kIfd1, 0x0201, kJpegThumb)
                  .Entry(Exif::kIfd1, 0x0202, 4, 1, static_cast<std::uint32_t>(kJpegThumb.size()))
                  .SubAt(0xFFFFFF00);
  const Parsed p = parse(lost);
  EXPECT_TRUE(p.record.thumbnail.empty());
  EXPECT_EQ(p.record.Text(kImageCameraMake), u"Maker");

  // A bad TIFF header reads nothing.
  Bytes badTiff = FullExif(true).Segment();
  badTiff[8] = 43;  // the TIFF header's 42
  EXPECT_TRUE(Jpg(Jpeg().Segment(0xE1, badTiff).Done()).record.Text(kImageCameraMake).empty());
}

// Every head of a complete file: no read past the bytes (the sanitizers), a request for more
// that lies beyond the head and within the file, and only fields the whole file has.
TEST(JpegTest, EveryTruncation) {
  Bytes rgbJfxx = {3, 2};
  Append(&rgbJfxx, kRgb3x2);
  const Bytes full = Jpeg()
                         .Segment(0xE0, JfifBody(0, 0, {}))
                         .Segment(0xE1, FullExif(false).Segment())
                         .Segment(0xE0, JfxxBody(0x13, rgbJfxx))
                         .Sof0(1024, 768)
                         .Done();
  const Parsed whole = Jpg(full);
  ExpectFullExif(whole.record);
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes head(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const Parsed p = Jpg(head);
    SCOPED_TRACE(n);
    if (p.needed != 0 && p.needed != kNoMoreBytesHelp) {
      EXPECT_GT(p.needed, n);
      EXPECT_LE(p.needed, full.size());
    }
    for (unsigned f = 1; f <= 13; ++f) {
      if (!p.record.Text(f).empty()) {
        EXPECT_EQ(p.record.Text(f), whole.record.Text(f)) << f;
      }
    }
    for (unsigned f = ImageMetadata::kFirstValue; f <= ImageMetadata::kLastValue; ++f) {
      if (p.record.HasValue(f)) {
        EXPECT_EQ(p.record.Value(f), whole.record.Value(f)) << f;
      }
    }
    if (!p.record.thumbnail.empty()) {
      EXPECT_EQ(p.record.thumbnail, whole.record.thumbnail);
    }
    EXPECT_EQ(p.found, p.needed == kNoMoreBytesHelp || p.record.presence != 0 ||
                           !p.record.thumbnail.empty() || !p.record.Text(kImageCameraMake).empty());
  }
}

Bytes Gif(BYTE packed, std::uint16_t width = 320, std::uint16_t height = 200) {
  Bytes b = Ascii("GIF89a");
  Append(&b, {BYTE(width), BYTE(width >> 8), BYTE(height), BYTE(height >> 8), packed, 0, 0});
  return b;
}

TEST(GifTest, Header) {
  const struct {
    BYTE packed;
    LONG bits;
  } cases[] = {{0xF7, 8}, {0x70, 8}, {0x80, 1}, {0x01, 2}, {0x00, 1}, {0x35, 6}};
  for (const auto& c : cases) {
    ImageMetadata r;
    DWORD needed = 0;
    EXPECT_TRUE(ParseGifMetadata(Gif(c.packed), &r, &needed));
    EXPECT_EQ(needed, kNoMoreBytesHelp);
    EXPECT_EQ(r.Value(kImageBitsPerPixel), c.bits) << int(c.packed);
    EXPECT_EQ(r.Value(kImageWidth), 320);
    EXPECT_EQ(r.Value(kImageHeight), 200);
  }
  Bytes old = Gif(0xF7);
  old[4] = '7';
  ImageMetadata r;
  DWORD needed = 0;
  EXPECT_TRUE(ParseGifMetadata(old, &r, &needed));

  // Not a GIF; a head cut after the width.
  for (const Bytes& b : {Ascii("GIF88a\1\0\1\0\0"), Ascii("GIF8"), Bytes{}}) {
    ImageMetadata none;
    EXPECT_FALSE(ParseGifMetadata(b, &none, &needed));
    EXPECT_EQ(needed, 0u);
  }
  ImageMetadata cut;
  EXPECT_TRUE(ParseGifMetadata(Bytes(old.begin(), old.begin() + 9), &cut, &needed));
  EXPECT_EQ(cut.Value(kImageWidth), 320);
  EXPECT_FALSE(cut.HasValue(kImageHeight));
  EXPECT_FALSE(cut.HasValue(kImageBitsPerPixel));
}

Bytes PngChunk(const std::string& type, const Bytes& data) {
  Bytes b = Be32(static_cast<std::uint32_t>(data.size()));
  Append(&b, Ascii(type));
  Append(&b, data);
  Append(&b, {0, 0, 0, 0});  // the CRC is not checked
  return b;
}
Bytes Png(BYTE depth, BYTE colour, const Bytes& before = {}) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Append(&b, before);
  Bytes ihdr = Be32(1920);
  Append(&ihdr, Be32(1080));
  Append(&ihdr, {depth, colour, 0, 0, 0});
  Append(&b, PngChunk("IHDR", ihdr));
  Append(&b, PngChunk("IDAT", Bytes(5, 0)));
  return b;
}

TEST(PngTest, Header) {
  const struct {
    BYTE depth, colour;
    LONG bits;  // 0: none
  } cases[] = {{1, 0, 1},  {16, 0, 16}, {8, 2, 24}, {16, 2, 48}, {1, 3, 24}, {8, 3, 24},
               {8, 4, 16}, {8, 6, 32},  {16, 6, 64}, {8, 5, 0},  {8, 7, 0}};
  for (const auto& c : cases) {
    ImageMetadata r;
    DWORD needed = 0;
    EXPECT_TRUE(ParsePngMetadata(Png(c.depth, c.colour), &r, &needed));
    EXPECT_EQ(needed, kNoMoreBytesHelp);
    EXPECT_EQ(r.Value(kImageWidth), 1920);
    EXPECT_EQ(r.Value(kImageHeight), 1080);
    EXPECT_EQ(r.HasValue(kImageBitsPerPixel), c.bits != 0) << int(c.colour);
    if (c.bits != 0) {
      EXPECT_EQ(r.Value(kImageBitsPerPixel), c.bits) << int(c.colour);
    }
  }
  // An IHDR after another chunk is found; a chunk longer than the bytes ends the walk.
  ImageMetadata later;
  DWORD needed = 0;
  EXPECT_TRUE(ParsePngMetadata(Png(8, 2, PngChunk("tEXt", Ascii("a=b"))), &later, &needed));
  EXPECT_EQ(later.Value(kImageBitsPerPixel), 24);
  ImageMetadata lying;
  Bytes lie = Png(8, 2, Be32(0xFFFFFFF0));
  EXPECT_TRUE(ParsePngMetadata(lie, &lying, &needed));
  EXPECT_EQ(lying.presence, 0u);

  ImageMetadata none;
  EXPECT_FALSE(ParsePngMetadata(Ascii("\x89PNG\r\n\x1a"), &none, &needed));
  EXPECT_FALSE(ParsePngMetadata(Gif(0), &none, &needed));
  EXPECT_EQ(needed, 0u);
}

}  // namespace
}  // namespace orbpim
