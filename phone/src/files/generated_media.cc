// Small valid media files for profiles: each has the structure its format's readers look
// for (markers, chunks, tags) with the profile's metadata in it, and made-up bytes where the
// picture or the sound would be. The same kind, metadata, size and seed give the same bytes.
#include <algorithm>
#include <array>

#include "file_format.h"
#include "platform/coding.h"
#include "platform/text.h"

namespace phone::files {
namespace coding = platform::coding;
namespace {

// Bytes drawn from the seed (a 32-bit xorshift), never 0xFF so that no marker appears in
// the made-up part of a JPEG or an MP3.
class Filler {
 public:
  explicit Filler(std::uint32_t seed) : state_(seed == 0 ? 0x9E3779B9u : seed) {}
  BYTE Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<BYTE>((state_ >> 8) % 0xFF);
  }
  void Fill(std::vector<BYTE>* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out->push_back(Next());
  }

 private:
  std::uint32_t state_;
};

std::string Latin(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

std::uint32_t Crc32(const BYTE* data, std::size_t size, std::uint32_t crc = 0xFFFFFFFFu) {
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

std::uint32_t OrDefault(std::uint32_t v, std::uint32_t fallback) { return v != 0 ? v : fallback; }

// ---- JPEG: SOI, APP1 with an EXIF IFD0 (make, model, date and time), SOF0, SOS, scan, EOI.

void PutExifAscii(std::vector<BYTE>* ifd, std::vector<BYTE>* data, std::uint16_t tag,
                  const std::string& text, std::uint32_t dataOffset) {
  const auto count = static_cast<std::uint32_t>(text.size() + 1);
  coding::PutLE16(ifd, tag);
  coding::PutLE16(ifd, 2);  // ASCII
  coding::PutLE32(ifd, count);
  if (text.size() < 4) {
    // Tested on the text's own size: an optimising build cannot then see a way past the array.
    std::array<BYTE, 4> inline_value{};
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 3), inline_value.begin());
    ifd->insert(ifd->end(), inline_value.begin(), inline_value.end());
  } else {
    coding::PutLE32(ifd, dataOffset + static_cast<std::uint32_t>(data->size()));
    data->insert(data->end(), text.begin(), text.end());
    data->push_back(0);
  }
}

std::vector<BYTE> Exif(const FileMetadata& m) {
  std::vector<std::pair<std::uint16_t, std::string>> fields;
  if (!m.make.empty()) fields.emplace_back(0x010F, Latin(m.make));
  if (!m.model.empty()) fields.emplace_back(0x0110, Latin(m.model));
  if (!m.dateTime.empty()) fields.emplace_back(0x0132, Latin(m.dateTime));
  std::vector<BYTE> tiff = {'I', 'I', 0x2A, 0x00};
  coding::PutLE32(&tiff, 8);
  const auto ifdSize = static_cast<std::uint32_t>(2 + 12 * fields.size() + 4);
  std::vector<BYTE> ifd, data;
  coding::PutLE16(&ifd, static_cast<std::uint16_t>(fields.size()));
  for (const auto& [tag, text] : fields) PutExifAscii(&ifd, &data, tag, text, 8 + ifdSize);
  coding::PutLE32(&ifd, 0);  // no IFD1
  tiff.insert(tiff.end(), ifd.begin(), ifd.end());
  tiff.insert(tiff.end(), data.begin(), data.end());
  // The header goes in front of the whole: an optimising GCC 12 misreads an insert into a
  // vector it has just seen made with six bytes as a write past them.
  static constexpr BYTE kHeader[] = {'E', 'x', 'i', 'f', 0, 0};
  tiff.insert(tiff.begin(), std::begin(kHeader), std::end(kHeader));
  return tiff;
}

void PutSegment(std::vector<BYTE>* out, BYTE marker, const std::vector<BYTE>& body) {
  out->push_back(0xFF);
  out->push_back(marker);
  coding::PutBE16(out, static_cast<std::uint16_t>(body.size() + 2));
  out->insert(out->end(), body.begin(), body.end());
}

std::vector<BYTE> Jpeg(const FileMetadata& m) {
  std::vector<BYTE> out = {0xFF, 0xD8};
  if (!m.make.empty() || !m.model.empty() || !m.dateTime.empty()) PutSegment(&out, 0xE1, Exif(m));
  std::vector<BYTE> sof = {8};
  coding::PutBE16(&sof, static_cast<std::uint16_t>(OrDefault(m.height, 48)));
  coding::PutBE16(&sof, static_cast<std::uint16_t>(OrDefault(m.width, 64)));
  sof.push_back(3);
  for (BYTE id = 1; id <= 3; ++id) sof.insert(sof.end(), {id, 0x11, 0});
  PutSegment(&out, 0xC0, sof);
  PutSegment(&out, 0xDA, {3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0});
  return out;
}

// ---- PNG: signature, IHDR, IDAT of made-up bytes, IEND.

void PutChunk(std::vector<BYTE>* out, const char type[4], const std::vector<BYTE>& body) {
  coding::PutBE32(out, static_cast<std::uint32_t>(body.size()));
  const std::size_t from = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), body.begin(), body.end());
  coding::PutBE32(out, Crc32(out->data() + from, out->size() - from) ^ 0xFFFFFFFFu);
}

std::vector<BYTE> PngHead(const FileMetadata& m) {
  std::vector<BYTE> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<BYTE> ihdr;
  coding::PutBE32(&ihdr, OrDefault(m.width, 64));
  coding::PutBE32(&ihdr, OrDefault(m.height, 48));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8 bits, truecolour
  PutChunk(&out, "IHDR", ihdr);
  return out;
}

// ---- GIF: header, logical screen with a 2-colour table, one image of made-up data.

std::vector<BYTE> GifHead(const FileMetadata& m) {
  std::vector<BYTE> out = {'G', 'I', 'F', '8', '9', 'a'};
  coding::PutLE16(&out, static_cast<std::uint16_t>(OrDefault(m.width, 64)));
  coding::PutLE16(&out, static_cast<std::uint16_t>(OrDefault(m.height, 48)));
  out.insert(out.end(), {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});
  return out;
}

// ---- MP3: an ID3v2.3 tag, then MPEG-1 layer III frames (128 kbit/s, 44.1 kHz).

void PutId3Text(std::vector<BYTE>* out, const char id[4], std::u16string_view text) {
  if (text.empty()) return;
  std::vector<BYTE> body = {1, 0xFF, 0xFE};  // UTF-16 with byte-order mark
  for (char16_t c : text) coding::PutLE16(&body, c);
  out->insert(out->end(), id, id + 4);
  coding::PutBE32(out, static_cast<std::uint32_t>(body.size()));
  out->insert(out->end(), {0, 0});
  out->insert(out->end(), body.begin(), body.end());
}

std::vector<BYTE> Mp3Head(const FileMetadata& m) {
  std::vector<BYTE> frames;
  PutId3Text(&frames, "TIT2", m.title);
  PutId3Text(&frames, "TPE1", m.artist);
  PutId3Text(&frames, "TALB", m.album);
  PutId3Text(&frames, "TYER", m.year);
  PutId3Text(&frames, "TCON", m.genre);
  if (m.durationMs != 0) PutId3Text(&frames, "TLEN", platform::FromAscii(std::to_string(m.durationMs)));
  std::vector<BYTE> out = {'I', 'D', '3', 3, 0, 0};
  const auto size = static_cast<std::uint32_t>(frames.size());
  for (int shift : {21, 14, 7, 0}) out.push_back(static_cast<BYTE>((size >> shift) & 0x7F));
  out.insert(out.end(), frames.begin(), frames.end());
  return out;
}

constexpr std::size_t kMp3FrameBytes = 417;

}  // namespace

bool GenerateMedia(std::string_view kind, const FileMetadata& metadata, std::uint64_t size,
                   std::uint32_t seed, std::vector<BYTE>* out, std::string* error) {
  Filler filler(seed);
  std::vector<BYTE> head, tail;
  if (kind == "jpeg") {
    head = Jpeg(metadata);
    tail = {0xFF, 0xD9};
  } else if (kind == "png") {
    head = PngHead(metadata);
    // IDAT and IEND are written once the padding is known.
  } else if (kind == "gif") {
    head = GifHead(metadata);
    head.insert(head.end(), {0x2C, 0, 0, 0, 0});
    coding::PutLE16(&head, static_cast<std::uint16_t>(OrDefault(metadata.width, 64)));
    coding::PutLE16(&head, static_cast<std::uint16_t>(OrDefault(metadata.height, 48)));
    head.insert(head.end(), {0, 2});
    tail = {0, 0x3B};
  } else if (kind == "mp3") {
    head = Mp3Head(metadata);
  } else {
    *error = "not jpeg, png, gif or mp3";
    return false;
  }
  constexpr std::size_t kPngTrailer = 12 + 12;  // IDAT's frame and IEND
  const std::size_t fixed = head.size() + tail.size() + (kind == "png" ? kPngTrailer : 0);
  const std::size_t minimum = fixed + (kind == "mp3" ? 4 : 1);
  if (size == 0) size = minimum + 256;
  if (size < minimum) {
    *error = "a size of at least " + std::to_string(minimum) + " bytes";
    return false;
  }
  std::size_t body = static_cast<std::size_t>(size) - fixed;
  std::vector<BYTE> bytes = std::move(head);
  bytes.reserve(static_cast<std::size_t>(size));
  if (kind == "mp3") {
    // Whole frames first; what is left is the start of one more frame.
    while (body > 0) {
      const std::size_t frame = std::min(body, kMp3FrameBytes);
      const std::array<BYTE, 4> header = {0xFF, 0xFB, 0x90, 0x64};
      bytes.insert(bytes.end(), header.begin(), header.begin() + std::min<std::size_t>(4, frame));
      if (frame > 4) filler.Fill(&bytes, frame - 4);
      body -= frame;
    }
  } else if (kind == "gif") {
    // Image data as sub-blocks of at most 255 bytes, each after its length byte.
    while (body > 0) {
      const std::size_t block = std::min<std::size_t>(body - 1, 255);
      bytes.push_back(static_cast<BYTE>(block));
      filler.Fill(&bytes, block);
      body -= block + 1;
    }
  } else if (kind == "png") {
    std::vector<BYTE> idat;
    filler.Fill(&idat, body);
    PutChunk(&bytes, "IDAT", idat);
    PutChunk(&bytes, "IEND", {});
  } else {
    filler.Fill(&bytes, body);
  }
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  *out = std::move(bytes);
  return true;
}

}  // namespace phone::files
