// ID3v2 tags and the MPEG duration estimate.
//
// Tag header (10 bytes): "ID3", u8 major version (2, 3, 4), u8 revision (0), u8 flags
// (0x80 unsynchronisation, 0x40 extended header from version 3, 0x20 experimental, 0x10
// footer in version 4), 4 bytes synchsafe size (7 bits each, top bit clear) of what follows
// the header.
//
// Frames: version 2: 3-character id, u24 BE size; version 3: 4-character id, u32 BE size, u16
// flags; version 4: as 3 with a synchsafe size. A zero byte where an id starts is padding.
// Unsynchronisation (an inserted 0x00 after each 0xFF) covers the whole tag in versions 2 and
// 3, frame sizes counting the undone bytes; in version 4 it is per frame (header flag or
// frame flag 0x02) and sizes count the stored bytes.
//
// Text frames: u8 encoding (0 ISO-8859-1, 1 UTF-16 with byte-order mark, 2 UTF-16BE, 3
// UTF-8), the text, which ends at its first NUL. COMM: encoding, 3 bytes language, a
// description ended by NUL, then the text. APIC: encoding, MIME type ended by NUL, u8
// picture type, description ended by NUL, the picture bytes.
//
// MPEG audio frame header (after the tag): 0xFF, then a byte whose top four bits are set
// (version bits 3 MPEG-1, 2 MPEG-2; layer bits 3 I, 2 II, 1 III), then bitrate index (top
// four bits) and sampling-rate index (next two). A Xing header ("Xing", u32 BE flags, u32
// frames when flag 1, u32 bytes when flag 2) may stand in the first 80 bytes of the frame.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/audio_parsers.h"
#include "platform/coding.h"
#include "platform/text.h"

namespace orbpim {
namespace {

using Span = std::span<const BYTE>;

constexpr std::size_t kHeaderBytes = 10;

// Reads `n` (<= 4) big-endian bytes at the front; with `synchsafe` 7 bits each. False when
// they do not fit.
bool ReadSize(Span s, std::size_t n, bool synchsafe, std::uint32_t* value) {
  if (s.size() < n) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = synchsafe ? (v << 7) | (s[i] & 0x7F) : (v << 8) | s[i];
  *value = v;
  return true;
}

// Undoes unsynchronisation: drops each 0x00 that follows a 0xFF.
std::vector<BYTE> Resynchronise(Span s) {
  std::vector<BYTE> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == 0xFF && i + 1 < s.size() && s[i + 1] == 0x00) ++i;
  }
  return out;
}

// Text of `s` in `encoding`, up to its first NUL (a NUL unit for the UTF-16 forms). Sets
// *consumed to the bytes used including the terminator, when asked. An unknown encoding
// gives nothing.
std::u16string DecodeText(BYTE encoding, Span s, std::size_t* consumed = nullptr) {
  std::u16string text;
  std::size_t used = s.size();
  switch (encoding) {
    case 0:  // ISO-8859-1: every byte is its code point
    case 3: {
      const auto end = std::find(s.begin(), s.end(), BYTE{0});
      used = std::min<std::size_t>(s.size(), static_cast<std::size_t>(end - s.begin()) + 1);
      if (encoding == 0) {
        text.assign(s.begin(), end);
      } else {
        text = platform::Utf8ToUtf16(
            std::string_view(reinterpret_cast<const char*>(s.data()), end - s.begin()));
      }
      break;
    }
    case 1:
    case 2: {
      bool bigEndian = encoding == 2;
      std::size_t i = 0;
      if (encoding == 1 && s.size() >= 2) {
        if (s[0] == 0xFE && s[1] == 0xFF)
          bigEndian = true, i = 2;
        else if (s[0] == 0xFF && s[1] == 0xFE)
          i = 2;
      }
      for (; i + 1 < s.size(); i += 2) {
        const auto unit =
            static_cast<char16_t>(bigEndian ? (s[i] << 8) | s[i + 1] : s[i] | (s[i + 1] << 8));
        if (unit == 0) {
          used = i + 2;
          break;
        }
        text.push_back(unit);
      }
      break;
    }
    default:
      used = s.size();
      break;
  }
  if (consumed) *consumed = used;
  return text;
}

// A genre text: a number of up to 6 digits, bare or in parentheses, below the table's size
// becomes its name; anything else stays.
void ReplaceGenreNumber(std::u16string* text) {
  std::u16string_view digits = *text;
  if (digits.size() >= 2 && digits.front() == u'(' && digits.back() == u')')
    digits = digits.substr(1, digits.size() - 2);
  if (digits.empty() || digits.size() > 6) return;
  unsigned n = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return;
    n = n * 10 + (c - u'0');
  }
  if (n < kGenreCount) *text = GenreName(n);
}

bool AsciiIs(Span s, std::string_view text) {
  return s.size() == text.size() &&
         std::equal(s.begin(), s.end(), text.begin(), [](BYTE a, char b) { return a == BYTE(b); });
}

void SetOnce(std::u16string* field, std::u16string text) {
  if (field->empty()) *field = std::move(text);
}

struct FrameMap {
  std::string_view id2, id34;
  unsigned field;
};
constexpr std::array<FrameMap, 8> kTextFrames = {{
    {"TAL", "TALB", kAudioAlbum},
    {"TRK", "TRCK", kAudioTrackNumber},
    {"TP1", "TPE1", kAudioArtist},
    {"TCM", "TCOM", kAudioComposer},
    {"TCR", "TCOP", kAudioCopyright},
    {"TCO", "TCON", kAudioGenre},
    {"TT2", "TIT2", kAudioTitle},
    {"TYE", "TYER", kAudioYear},
}};

class TagReader {
 public:
  TagReader(int version, AudioMetadata* record) : version_(version), record_(record) {}

  // Reads frames from `frames` (the tag after header and extended header).
  void ReadFrames(Span frames, bool unsynchronised) {
    const std::size_t idBytes = version_ == 2 ? 3 : 4;
    const std::size_t headerBytes = version_ == 2 ? 6 : 10;
    while (frames.size() >= headerBytes && frames[0] != 0) {
      const Span id = frames.first(idBytes);
      std::uint32_t size = 0;
      ReadSize(frames.subspan(idBytes), idBytes, version_ == 4, &size);
      const BYTE flags = version_ == 2 ? 0 : frames[9];
      frames = frames.subspan(headerBytes);
      if (size > frames.size()) return;  // a frame cut off by the end of the bytes ends the tag
      Span body = frames.first(size);
      frames = frames.subspan(size);

      std::vector<BYTE> resynchronised;
      if (version_ == 3) {
        if (flags & 0xC0) continue;  // compressed or encrypted: not ours to read
        if (flags & 0x20) {          // grouping identity byte
          if (body.empty()) continue;
          body = body.subspan(1);
        }
      } else if (version_ == 4) {
        if (flags & 0x0C) continue;  // compressed or encrypted
        if (flags & 0x40) {          // grouping identity byte
          if (body.empty()) continue;
          body = body.subspan(1);
        }
        if (flags & 0x01) {  // data length indicator
          if (body.size() < 4) continue;
          body = body.subspan(4);
        }
        if ((flags & 0x02) || unsynchronised) {
          resynchronised = Resynchronise(body);
          body = resynchronised;
        }
      }
      ReadFrame(id, body);
    }
  }

  bool tlenSet() const { return tlen_ != 0; }
  std::uint32_t tlen() const { return tlen_; }

 private:
  bool Is(Span id, std::string_view id2, std::string_view id34) const {
    return AsciiIs(id, version_ == 2 ? id2 : id34);
  }

  void ReadFrame(Span id, Span body) {
    if (body.empty()) return;
    const BYTE encoding = body[0];
    const Span rest = body.subspan(1);
    for (const FrameMap& map : kTextFrames) {
      if (!Is(id, map.id2, map.id34)) continue;
      std::u16string text = DecodeText(encoding, rest);
      if (map.field == kAudioGenre) ReplaceGenreNumber(&text);
      SetOnce(&record_->Text(map.field), std::move(text));
      return;
    }
    if (version_ == 4 && Is(id, "", "TDRC")) {
      // Version 4 has no TYER: the recording time, which starts with the year, stands for it.
      SetOnce(&record_->Text(kAudioYear), DecodeText(encoding, rest));
    } else if (Is(id, "COM", "COMM")) {
      if (rest.size() < 3) return;
      std::size_t used = 0;
      DecodeText(encoding, rest.subspan(3), &used);  // the description
      SetOnce(&record_->Text(kAudioComment), DecodeText(encoding, rest.subspan(3 + used)));
    } else if (Is(id, "TLE", "TLEN")) {
      std::uint64_t ms = 0;
      for (char16_t c : DecodeText(encoding, rest)) {
        if (c < u'0' || c > u'9') break;
        ms = std::min<std::uint64_t>(ms * 10 + (c - u'0'), 0xFFFFFFFFu);
      }
      if (tlen_ == 0) tlen_ = static_cast<std::uint32_t>(ms);
    } else if (version_ != 2 && Is(id, "", "APIC")) {
      ReadPicture(encoding, rest);
    }
  }

  void ReadPicture(BYTE encoding, Span s) {
    if (!record_->cover.empty() || (encoding != 0 && encoding != 3)) return;
    const auto mimeEnd = std::find(s.begin(), s.end(), BYTE{0});
    if (mimeEnd == s.end()) return;
    const Span mime = s.first(mimeEnd - s.begin());
    std::string lower(mime.begin(), mime.end());
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower != "image/png" && lower != "image/jpeg" && lower != "image/jpg") return;
    s = s.subspan(mime.size() + 1);
    if (s.empty() || (s[0] != 3 && s[0] != 0)) return;
    s = s.subspan(1);
    std::size_t used = 0;
    DecodeText(encoding, s, &used);  // the description
    s = s.subspan(used);
    if (s.size() > 99) record_->cover.assign(s.begin(), s.end());
  }

  int version_;
  AudioMetadata* record_;
  std::uint32_t tlen_ = 0;
};

// Bitrates in kbit/s by [MPEG-2][layer I, II, III][index].
constexpr std::array<std::array<std::array<std::uint16_t, 16>, 3>, 2> kBitrates = {{
    {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}}},
    {{{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}},
}};
constexpr std::array<std::array<std::uint32_t, 3>, 2> kSamplingRates = {{
    {44100, 48000, 32000},
    {22050, 24000, 16000},
}};

// The duration in ms of `audioBytes` of MPEG audio whose first frame header lies within
// 1024 bytes of the front of `after`; 0 when none is found.
std::uint32_t EstimateDuration(Span after, std::uint64_t audioBytes) {
  const std::size_t limit = std::min<std::size_t>(after.size() >= 4 ? after.size() - 3 : 0, 1024);
  for (std::size_t i = 0; i < limit; ++i) {
    if (after[i] != 0xFF || (after[i + 1] & 0xF0) != 0xF0) continue;
    const int mpeg2 = ((after[i + 1] >> 3) & 1) == 0 ? 1 : 0;
    const int layerBits = (after[i + 1] >> 1) & 3;
    if (layerBits == 0) continue;
    const int layer = 3 - layerBits;  // 0 layer I, 1 layer II, 2 layer III
    const unsigned bitrateIndex = after[i + 2] >> 4;
    const unsigned rateIndex = (after[i + 2] >> 2) & 3;
    if (rateIndex == 3) continue;
    std::uint64_t bitsPerSecond = 1000ull * kBitrates[mpeg2][layer][bitrateIndex];
    const std::uint32_t samplingRate = kSamplingRates[mpeg2][rateIndex];
    // Samples per frame decide how a frame's bytes relate to its bitrate.
    const std::uint32_t samples = layer == 0 ? 384 : (layer == 2 && mpeg2) ? 576 : 1152;

    const Span frame = after.subspan(i, std::min<std::size_t>(after.size() - i, 80 + 4));
    for (std::size_t x = 0; x + 4 <= frame.size() && x <= 80; ++x) {
      if (!AsciiIs(frame.subspan(x, 4), "Xing")) continue;
      Span xing = after.subspan(i + x + 4);
      std::uint32_t xflags = 0, frames = 0, bytes = 0;
      bool ok = platform::coding::GetBE32(&xing, &xflags);
      if (ok && (xflags & 1)) ok = platform::coding::GetBE32(&xing, &frames);
      if (ok && (xflags & 2)) ok = platform::coding::GetBE32(&xing, &bytes);
      if (ok && frames != 0 && bytes != 0 && (xflags & 3) == 3) {
        bitsPerSecond = std::uint64_t{bytes} * 8 * samplingRate / (std::uint64_t{frames} * samples);
      } else {
        bitsPerSecond *= 2;
      }
      break;
    }
    if (bitsPerSecond == 0) return 0;
    // A file size no phone holds could overflow the product: such a duration is the largest.
    if (audioBytes > UINT64_MAX / 8000) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(audioBytes * 8000 / bitsPerSecond, 0xFFFFFFFFu));
  }
  return 0;
}

}  // namespace

bool ParseId3v2(std::span<const BYTE> bytes, ULONGLONG fileSize, AudioMetadata* record,
                DWORD* needed) {
  if (needed) *needed = 0;
  std::size_t at = 0;
  for (;; ++at) {
    if (at + kHeaderBytes > bytes.size()) return false;
    if (bytes[at] == 'I' && bytes[at + 1] == 'D' && bytes[at + 2] == '3' && bytes[at + 3] >= 2 &&
        bytes[at + 3] <= 4 && bytes[at + 4] == 0)
      break;
  }
  const Span header = bytes.subspan(at, kHeaderBytes);
  const int version = header[3];
  const BYTE flags = header[5];
  if (flags & (version == 4 ? 0x0F : 0x1F)) return false;
  for (int i = 6; i < 10; ++i)
    if (header[i] & 0x80) return false;
  std::uint32_t tagSize = 0;
  ReadSize(header.subspan(6), 4, true, &tagSize);
  record->tagType = kTagTypeId3v2;

  const std::uint64_t tagEnd = at + kHeaderBytes + std::uint64_t{tagSize};
  if (tagEnd > bytes.size() && needed) *needed = static_cast<DWORD>(tagEnd);
  Span body = bytes.subspan(at + kHeaderBytes,
                            std::min<std::uint64_t>(tagSize, bytes.size() - at - kHeaderBytes));

  std::vector<BYTE> resynchronised;
  const bool unsynchronised = (flags & 0x80) != 0;
  if (unsynchronised && version != 4) {
    resynchronised = Resynchronise(body);
    body = resynchronised;
  }
  if ((flags & 0x40) && version != 2) {
    // Version 3 counts the extended header without its size field, version 4 with it.
    std::uint32_t extended = 0;
    if (!ReadSize(body, 4, version == 4, &extended)) body = {};
    const std::uint64_t skip = version == 4 ? extended : std::uint64_t{extended} + 4;
    body = skip <= body.size() ? body.subspan(skip) : Span();
  }
  TagReader reader(version, record);
  reader.ReadFrames(body, unsynchronised);

  if (record->durationMs != 0) {
    // a duration found before stands
  } else if (reader.tlenSet()) {
    record->durationMs = reader.tlen();
  } else if (bytes.size() > tagEnd + 1034 && fileSize > tagEnd) {
    record->durationMs = EstimateDuration(bytes.subspan(tagEnd), fileSize - tagEnd);
  }
  return true;
}

}  // namespace orbpim
