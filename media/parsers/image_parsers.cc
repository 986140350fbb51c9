// GIF and PNG headers, the BMP form of raw RGB thumbnails, and the outcome rule the image
// parsers share (media/image_parsers.h).
#include "media/image_parsers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "image_parse_outcome.h"
#include "platform/coding.h"

namespace orbpim {

namespace coding = platform::coding;

// Presence bits stand for the numeric values, so a value field counts by having been set, whatever
// number it holds. The texts live in two containers, and one non-empty text in either is enough.
bool HasImageField(const ImageMetadata& record) {
  if (!record.thumbnail.empty() || record.presence != 0) return true;
  const auto nonEmpty = [](const std::u16string& t) { return !t.empty(); };
  return std::any_of(record.texts.begin(), record.texts.end(), nonEmpty) ||
         std::any_of(record.moreTexts.begin(), record.moreTexts.end(), nonEmpty);
}

bool FinishImageParse(const ImageMetadata& record, DWORD* neededLength) {
  // Reads the request as well as writing it, so a parser must set *neededLength before it ends
  // here. A GIF head of just the 6 signature bytes fills no field, yet leaves with
  // kNoMoreBytesHelp and true; a parse with a request pending returns true only if the record
  // holds something.
  if (*neededLength == 0 && record.thumbnail.empty()) *neededLength = kNoMoreBytesHelp;
  return *neededLength == kNoMoreBytesHelp || HasImageField(record);
}

void SetNonZeroValue(ImageMetadata* record, unsigned field, std::uint64_t value) {
  // The zero test sees all 64 bits, before the narrowing. Going through uint32 keeps the bit
  // pattern, so a value of 0x80000000 or more is stored as a negative LONG.
  if (value != 0) record->SetValue(field, static_cast<LONG>(static_cast<std::uint32_t>(value)));
}

bool HasPrefix(std::span<const BYTE> bytes, std::size_t at, std::string_view prefix) {
  // Testing `at` first keeps the unsigned subtraction from wrapping when it lies past the end.
  return at <= bytes.size() && bytes.size() - at >= prefix.size() &&
         std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

namespace {

constexpr std::size_t kBmpHeaderBytes = 54;

}  // namespace

std::vector<BYTE> MakeBmpFromRgb(std::span<const BYTE> rgb, DWORD width, DWORD height) {
  if (width == 0 || height == 0) return {};
  const std::uint64_t rowIn = std::uint64_t{width} * 3;
  // The division comes first: it bounds rowIn * height by the buffer size, so the product cannot
  // overflow. The match must be exact: 2 x 2 pixels need 12 bytes.
  if (rgb.size() / rowIn < height || rowIn * height != rgb.size()) return {};
  // BMP rows are padded to a multiple of 4 bytes: width 2 gives 6, stored as 8; width 4 gives 12
  // and stays.
  const std::uint64_t rowOut = (rowIn + 3) & ~std::uint64_t{3};
  const std::uint64_t fileSize = kBmpHeaderBytes + rowOut * height;
  // The header's size field has only 32 bits.
  if (fileSize > 0xFFFFFFFFu) return {};

  std::vector<BYTE> bmp;
  bmp.reserve(static_cast<std::size_t>(fileSize));
  coding::Writer(&bmp)
      .U8('B').U8('M')
      .LE32(static_cast<std::uint32_t>(fileSize))
      .LE16(0).LE16(0)
      .LE32(kBmpHeaderBytes)
      .LE32(40)  // information header size
      .LE32(width).LE32(height)
      .LE16(1)   // planes
      .LE16(24)  // bits per pixel
      .LE32(0)   // no compression
      .LE32(0).LE32(0).LE32(0).LE32(0).LE32(0);
  // A positive height in the header means rows stored bottom up, so the last input row goes out
  // first.
  for (std::uint64_t row = height; row-- > 0;) {
    const BYTE* in = rgb.data() + row * rowIn;
    for (DWORD x = 0; x < width; ++x, in += 3) {
      // BMP stores each pixel as blue, green, red.
      bmp.push_back(in[2]);
      bmp.push_back(in[1]);
      bmp.push_back(in[0]);
    }
    bmp.insert(bmp.end(), static_cast<std::size_t>(rowOut - rowIn), BYTE{0});
  }
  return bmp;
}

bool ParseGifMetadata(std::span<const BYTE> bytes, ImageMetadata* record, DWORD* neededLength) {
  *neededLength = 0;
  if (!HasPrefix(bytes, 0, "GIF87a") && !HasPrefix(bytes, 0, "GIF89a")) return false;
  coding::Reader reader(bytes);
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t packed = 0;
  reader.Skip(6);
  if (reader.LE16(&width)) SetNonZeroValue(record, kImageWidth, width);
  if (reader.LE16(&height)) SetNonZeroValue(record, kImageHeight, height);
  if (reader.U8(&packed)) {
    // A global colour table gives the depth by its size; without one only the colour
    // resolution tells.
    const bool table = (packed & 0x80) != 0 || (packed & 0x07) != 0;
    // Both fields hold the depth less one: 0xF7 gives 7 + 1 = 8 from the table size, 0x70 gives 8
    // from the colour resolution.
    record->SetValue(kImageBitsPerPixel, table ? (packed & 7) + 1 : ((packed >> 4) & 7) + 1);
  }
  return FinishImageParse(*record, neededLength);
}

bool ParsePngMetadata(std::span<const BYTE> bytes, ImageMetadata* record, DWORD* neededLength) {
  *neededLength = 0;
  static constexpr std::array<BYTE, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < kSignature.size() ||
      !std::equal(kSignature.begin(), kSignature.end(), bytes.begin()))
    return false;
  coding::Reader reader(bytes.subspan(kSignature.size()));
  std::uint32_t length = 0;
  std::span<const BYTE> type;
  std::span<const BYTE> data;
  // Each chunk read moves at least 12 bytes on, so the walk ends with the bytes.
  while (reader.BE32(&length) && reader.Bytes(4, &type) && reader.Bytes(length, &data) &&
         reader.Skip(4)) {
    if (HasPrefix(type, 0, "IEND")) break;
    if (!HasPrefix(type, 0, "IHDR")) continue;
    coding::Reader ihdr(data);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 0;
    std::uint8_t colour = 0;
    // Leaving the loop, not the function, still lets FinishImageParse settle the result.
    if (!ihdr.BE32(&width) || !ihdr.BE32(&height)) break;
    SetNonZeroValue(record, kImageWidth, width);
    SetNonZeroValue(record, kImageHeight, height);
    // Width and height are already stored by now, so a header cut here keeps them.
    if (!ihdr.U8(&depth) || !ihdr.U8(&colour)) break;
    std::uint32_t bits = 0;
    switch (colour) {
      case 0: bits = depth; break;
      case 2: bits = depth * 3u; break;
      case 3: bits = 24; break;  // a palette of RGB entries, whatever the index depth
      case 4: bits = depth * 2u; break;
      case 6: bits = depth * 4u; break;
      default: break;
    }
    // An unknown colour type leaves bits at 0, which stores no depth. Colour type 6 at depth 8
    // gives 32.
    SetNonZeroValue(record, kImageBitsPerPixel, bits);
    break;
  }
  return FinishImageParse(*record, neededLength);
}

}  // namespace orbpim
