// The JPEG parser: the marker segment walk, the frame header, the JFIF and JFXX thumbnails and the EXIF
// segment (media/image_parsers.h has the layouts).
#include <algorithm>
#include <cstdint>
#include <optional>

#include "image_parse_outcome.h"
#include "media/image_parsers.h"
#include "platform/coding.h"

namespace orbpim {

namespace coding = platform::coding;

namespace {

void SetThumbnail(ImageMetadata* record, std::span<const BYTE> bytes) {
  if (record->thumbnail.empty()) record->thumbnail.assign(bytes.begin(), bytes.end());
}
void SetRgbThumbnail(ImageMetadata* record, std::span<const BYTE> rgb, DWORD width, DWORD height) {
  if (!record->thumbnail.empty()) return;
  record->thumbnail = MakeBmpFromRgb(rgb, width, height);
}

// ---- EXIF ---------------------------------------------------------------------------------

constexpr std::uint16_t kTypeAscii = 2;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeRational = 5;
constexpr std::uint16_t kTypeSignedRational = 10;

constexpr std::size_t kIfdEntryBytes = 12;
constexpr std::uint16_t kSubIfdMaxEntries = 100;  // a larger EXIF sub-IFD is not read

// The TIFF structure of an EXIF segment: offsets from its header, in its byte order.
class Tiff {
 public:
  explicit Tiff(std::span<const BYTE> bytes) : bytes_(bytes) {}

  bool ReadHeader(std::uint32_t* ifd0) {
    if (HasPrefix(bytes_, 0, "II")) {
      little_ = true;
    } else if (!HasPrefix(bytes_, 0, "MM")) {
      return false;
    }
    std::uint16_t magic = 0;
    return U16(2, &magic) && magic == 42 && U32(4, ifd0);
  }

  bool Fits(std::uint64_t offset, std::uint64_t count) const {
    return offset <= bytes_.size() && count <= bytes_.size() - offset;
  }
  std::span<const BYTE> Bytes(std::uint32_t offset, std::uint32_t count) const {
    return bytes_.subspan(offset, count);  // after Fits
  }
  std::span<const BYTE> From(std::uint32_t offset) const {
    return offset <= bytes_.size() ? bytes_.subspan(offset) : std::span<const BYTE>();
  }
  bool U16(std::uint64_t offset, std::uint16_t* v) const {
    if (!Fits(offset, 2)) return false;
    const BYTE* p = bytes_.data() + offset;
    *v = little_ ? coding::DecodeLE16(p) : coding::DecodeBE16(p);
    return true;
  }
  bool U32(std::uint64_t offset, std::uint32_t* v) const {
    if (!Fits(offset, 4)) return false;
    const BYTE* p = bytes_.data() + offset;
    *v = little_ ? coding::DecodeLE32(p) : coding::DecodeBE32(p);
    return true;
  }

 private:
  std::span<const BYTE> bytes_;
  bool little_ = false;
};

struct IfdEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t valueAt = 0;  // the offset of the entry's 4-byte value field
};

enum class IfdRead { kRead, kTooMany, kDoesNotFit };

// Calls visit(entry) for each entry of the IFD at `offset` unless its count or its entries do
// not fit, or it has `maxEntries` entries or more. *next gets the next-IFD offset, 0 when that
// does not fit.
template <class Visit>
IfdRead ReadIfd(const Tiff& tiff, std::uint32_t offset, std::uint32_t maxEntries, Visit visit,
                std::uint32_t* next = nullptr) {
  std::uint16_t count = 0;
  if (!tiff.U16(offset, &count)) return IfdRead::kDoesNotFit;
  if (count >= maxEntries) return IfdRead::kTooMany;
  const std::uint64_t first = std::uint64_t{offset} + 2;
  if (!tiff.Fits(first, std::uint64_t{count} * kIfdEntryBytes)) return IfdRead::kDoesNotFit;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = first + i * kIfdEntryBytes;
    IfdEntry e;
    tiff.U16(at, &e.tag);
    tiff.U16(at + 2, &e.type);
    tiff.U32(at + 4, &e.count);
    e.valueAt = static_cast<std::uint32_t>(at + 8);
    visit(e);
  }
  if (next != nullptr && !tiff.U32(first + std::uint64_t{count} * kIfdEntryBytes, next)) *next = 0;
  return IfdRead::kRead;
}

constexpr std::uint32_t kAnyCount = 0x10000;

// An ASCII entry into `field` while that is empty: up to its NUL, its count, the end of the
// bytes or `maxChars`, whichever comes first. A count below 5 stands in the value field.
void ReadText(const Tiff& tiff, const IfdEntry& e, ImageMetadata* record, unsigned field,
              std::size_t maxChars) {
  if (e.type != kTypeAscii || !record->Text(field).empty()) return;
  std::uint32_t at = e.valueAt;
  if (e.count >= 5 && !tiff.U32(e.valueAt, &at)) return;
  const std::span<const BYTE> rest = tiff.From(at);
  const std::size_t limit = std::min<std::size_t>({rest.size(), e.count, maxChars});
  std::u16string text;
  for (std::size_t i = 0; i < limit && rest[i] != 0; ++i) text.push_back(rest[i]);
  record->Text(field) = std::move(text);
}

void ReadRational(const Tiff& tiff, const IfdEntry& e, ImageMetadata* record, unsigned numerator,
                  unsigned denominator) {
  if (e.type != kTypeRational && e.type != kTypeSignedRational) return;
  std::uint32_t at = 0;
  std::uint32_t num = 0;
  std::uint32_t den = 0;
  if (!tiff.U32(e.valueAt, &at) || !tiff.U32(at, &num) || !tiff.U32(std::uint64_t{at} + 4, &den))
    return;
  record->SetValue(numerator, static_cast<LONG>(num));
  record->SetValue(denominator, static_cast<LONG>(den));
}

// The first value of a SHORT or LONG entry: in the value field when all values fit there,
// else at the offset it holds.
std::optional<std::uint32_t> ReadInteger(const Tiff& tiff, const IfdEntry& e) {
  const unsigned width = e.type == kTypeShort ? 2 : e.type == kTypeLong ? 4 : 0;
  if (width == 0 || e.count == 0) return std::nullopt;
  std::uint32_t at = e.valueAt;
  if (std::uint64_t{e.count} * width > 4 && !tiff.U32(e.valueAt, &at)) return std::nullopt;
  std::uint16_t v16 = 0;
  std::uint32_t v32 = 0;
  if (width == 2) return tiff.U16(at, &v16) ? std::optional<std::uint32_t>(v16) : std::nullopt;
  return tiff.U32(at, &v32) ? std::optional<std::uint32_t>(v32) : std::nullopt;
}

constexpr std::uint16_t kTagExifIfd = 0x8769;

// A tag of IFD0 or of the EXIF sub-IFD.
void ReadPictureTag(const Tiff& tiff, const IfdEntry& e, ImageMetadata* record) {
  switch (e.tag) {
    case 0x010F: ReadText(tiff, e, record, kImageCameraMake, 255); break;
    case 0x0110: ReadText(tiff, e, record, kImageCameraModel, 255); break;
    case 0x0132: ReadText(tiff, e, record, kImageDateTime, 50); break;
    case 0x9003: ReadText(tiff, e, record, kImageCaptureTime, 50); break;
    case 0x9004: ReadText(tiff, e, record, kImageDigitisedTime, 50); break;
    case 0x011A:
      ReadRational(tiff, e, record, kImageXResolutionNumerator, kImageXResolutionDenominator);
      break;
    case 0x011B:
      ReadRational(tiff, e, record, kImageYResolutionNumerator, kImageYResolutionDenominator);
      break;
    case 0x829A:
      ReadRational(tiff, e, record, kImageExposureNumerator, kImageExposureDenominator);
      break;
    default: break;
  }
}

// What IFD1 says of the thumbnail.
struct ThumbnailTags {
  std::optional<std::uint32_t> width, height, compression, photometric, strip, jpegAt, jpegLength;

  void Read(const Tiff& tiff, const IfdEntry& e) {
    switch (e.tag) {
      case 0x0100: width = ReadInteger(tiff, e); break;
      case 0x0101: height = ReadInteger(tiff, e); break;
      case 0x0103: compression = ReadInteger(tiff, e); break;
      case 0x0106: photometric = ReadInteger(tiff, e); break;
      case 0x0111: strip = ReadInteger(tiff, e); break;
      case 0x0201: jpegAt = ReadInteger(tiff, e); break;
      case 0x0202: jpegLength = ReadInteger(tiff, e); break;
      default: break;
    }
  }
};

void ReadThumbnail(const Tiff& tiff, const ThumbnailTags& t, ImageMetadata* record) {
  if (t.jpegAt && t.jpegLength && *t.jpegLength != 0 && tiff.Fits(*t.jpegAt, *t.jpegLength)) {
    SetThumbnail(record, tiff.Bytes(*t.jpegAt, *t.jpegLength));
    return;
  }
  // Uncompressed (1) RGB (2) pixels in one strip.
  if (!t.width || !t.height || *t.width == 0 || *t.height == 0 || t.compression != 1u ||
      t.photometric != 2u || !t.strip)
    return;
  const std::uint64_t pixels = std::uint64_t{*t.width} * *t.height * 3;
  if (!tiff.Fits(*t.strip, pixels)) return;
  SetRgbThumbnail(record, tiff.Bytes(*t.strip, static_cast<std::uint32_t>(pixels)), *t.width,
                  *t.height);
}

// The TIFF structure of an APP1 "Exif" segment. Only IFD0, the sub-IFD it names and the IFD
// after it are read, so offsets that point back cannot make a loop.
void ReadExif(std::span<const BYTE> tiffBytes, ImageMetadata* record) {
  Tiff tiff(tiffBytes);
  std::uint32_t ifd0 = 0;
  if (!tiff.ReadHeader(&ifd0)) return;
  std::optional<std::uint32_t> subIfd;
  std::uint32_t ifd1 = 0;
  const auto inIfd0 = [&](const IfdEntry& e) {
    std::uint32_t at = 0;
    if (e.tag != kTagExifIfd) {
      ReadPictureTag(tiff, e, record);
    } else if (!subIfd && tiff.U32(e.valueAt, &at)) {
      subIfd = at;
    }
  };
  if (ReadIfd(tiff, ifd0, kAnyCount, inIfd0, &ifd1) != IfdRead::kRead) return;
  // The sub-IFD's own pointers are not followed. One of 100 entries or more is passed over.
  const auto inSubIfd = [&](const IfdEntry& e) {
    if (e.tag != kTagExifIfd) ReadPictureTag(tiff, e, record);
  };
  if (subIfd && ReadIfd(tiff, *subIfd, kSubIfdMaxEntries, inSubIfd) == IfdRead::kDoesNotFit)
    return;
  if (ifd1 == 0) return;
  ThumbnailTags thumb;
  if (ReadIfd(tiff, ifd1, kAnyCount, [&](const IfdEntry& e) { thumb.Read(tiff, e); }) ==
      IfdRead::kRead)
    ReadThumbnail(tiff, thumb, record);
}

// ---- Segments -----------------------------------------------------------------------------

constexpr BYTE kMarkerSof0 = 0xC0;
constexpr BYTE kMarkerApp0 = 0xE0;
constexpr BYTE kMarkerApp1 = 0xE1;
constexpr BYTE kMarkerStartOfScan = 0xDA;
constexpr BYTE kMarkerEndOfImage = 0xD9;

bool IsStandalone(BYTE marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

// Every start-of-frame marker: the frame header has one layout for baseline (SOF0),
// extended, progressive (SOF2, common on the web) and lossless pictures. C4, C8 and CC in
// that range are other segments.
bool IsStartOfFrame(BYTE marker) {
  return marker >= kMarkerSof0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
         marker != 0xCC;
}

// `segment` runs from the length field to the segment's end.
void ReadSof0(std::span<const BYTE> segment, ImageMetadata* record) {
  if (segment.size() < 8) return;
  const DWORD precision = segment[2];
  const DWORD components = segment[7];
  SetNonZeroValue(record, kImageHeight, coding::DecodeBE16(&segment[3]));
  SetNonZeroValue(record, kImageWidth, coding::DecodeBE16(&segment[5]));
  SetNonZeroValue(record, kImageBitsPerPixel, precision * components);
}

void ReadApp0(std::span<const BYTE> segment, ImageMetadata* record) {
  if (HasPrefix(segment, 2, "JFIF")) {
    if (segment.size() < 16) return;
    if (segment[14] != 0) SetRgbThumbnail(record, segment.subspan(16), segment[14], segment[15]);
  } else if (HasPrefix(segment, 2, "JFXX")) {
    if (segment.size() < 8) return;
    if (segment[7] == 0x10) {
      if (segment.size() > 8) SetThumbnail(record, segment.subspan(8));
    } else if (segment[7] == 0x13 && segment.size() >= 10 && segment[8] != 0) {
      SetRgbThumbnail(record, segment.subspan(10), segment[8], segment[9]);
    }
  }
}

}  // namespace

bool ParseJpegMetadata(std::span<const BYTE> bytes, ImageMetadata* record, DWORD* neededLength) {
  *neededLength = 0;
  static constexpr BYTE kStart[] = {0xFF, 0xD8};
  const auto soi = std::search(bytes.begin(), bytes.end(), std::begin(kStart), std::end(kStart));
  if (soi == bytes.end()) return false;
  std::size_t pos = static_cast<std::size_t>(soi - bytes.begin()) + 2;
  while (pos < bytes.size()) {
    if (bytes[pos] != 0xFF) break;  // not a marker: the walk cannot go on
    while (pos < bytes.size() && bytes[pos] == 0xFF) ++pos;
    if (pos == bytes.size()) {
      *neededLength = static_cast<DWORD>(std::min<std::size_t>(pos + 3, kNoMoreBytesHelp - 1));
      break;
    }
    const BYTE marker = bytes[pos++];
    if (marker == kMarkerStartOfScan || marker == kMarkerEndOfImage) break;
    if (IsStandalone(marker)) continue;
    if (bytes.size() - pos < 2) {
      *neededLength = static_cast<DWORD>(std::min<std::size_t>(pos + 2, kNoMoreBytesHelp - 1));
      break;
    }
    const std::size_t length = coding::DecodeBE16(&bytes[pos]);
    if (length < 2) break;
    if (bytes.size() - pos < length) {
      *neededLength = static_cast<DWORD>(std::min<std::size_t>(pos + length, kNoMoreBytesHelp - 1));
      break;
    }
    const std::span<const BYTE> segment = bytes.subspan(pos, length);
    if (IsStartOfFrame(marker)) ReadSof0(segment, record);
    switch (marker) {
      case kMarkerApp0: ReadApp0(segment, record); break;
      case kMarkerApp1:
        if (HasPrefix(segment, 2, "Exif") && segment.size() > 8)
          ReadExif(segment.subspan(8), record);
        break;
      default: break;
    }
    pos += length;
  }
  return FinishImageParse(*record, neededLength);
}

}  // namespace orbpim
