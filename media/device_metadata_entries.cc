/*
 * Decodes the entries of a phone's metadata answer into an audio, image or video record, and maps
 * the answer's status to a result code. DecodeDeviceMetadata reads the kind and version bytes,
 * then ReadEntries walks the tagged values and hands each to the ApplyEntry overload of its record
 * type. The tag tables decide there which field a value fills and how its bytes are read.
 * Malformed data is raised from the helpers and becomes a result in the Guard of
 * DecodeDeviceMetadata.
 */
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "media/device_metadata.h"
#include "orbpim/decimal_text.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/coding.h"
#include "platform/text.h"

namespace orbpim {
namespace coding = platform::coding;

namespace {

// What a tag's value is and which field it fills.
enum class Value : BYTE { kNone, kText, kInteger, kBinary, kDecimalText };

// The defaults describe an unknown tag: Lookup returns them when nothing matches, and kNone makes
// ApplyEntry skip the value.
struct TagField {
  BYTE tag = 0;
  Value value = Value::kNone;
  unsigned field = 0;
};

// Tag tables of the phone's answer, by record: tag, value form, field.
constexpr TagField kAudioTags[] = {
    {1, Value::kInteger, 19},
    {2, Value::kText, kAudioTitle},
    {3, Value::kText, kAudioArtist},
    {4, Value::kText, kAudioAlbum},
    {5, Value::kText, kAudioYear},
    {6, Value::kText, kAudioComment},
    {7, Value::kText, kAudioTrackNumber},
    {8, Value::kText, kAudioGenre},
    {9, Value::kText, kAudioComposer},
    {10, Value::kText, kAudioCopyright},
    {11, Value::kText, 10},
    {12, Value::kText, kAudioUrl},
    {13, Value::kText, 15},
    {14, Value::kBinary, 21},
    {15, Value::kText, 16},
    {16, Value::kText, 11},
    {17, Value::kText, 13},
    {18, Value::kDecimalText, 20},
    {19, Value::kText, 7},
};

constexpr TagField kImageTags[] = {
    {1, Value::kBinary, 14},
    {7, Value::kText, 1},
    {5, Value::kText, kImageDateTime},
    {17, Value::kText, kImageDigitisedTime},
    {16, Value::kText, kImageCaptureTime},
    {2, Value::kText, 5},
    {3, Value::kText, kImageCameraMake},
    {18, Value::kText, 7},
    {4, Value::kText, kImageCameraModel},
    {15, Value::kText, 9},
    {20, Value::kText, 10},
    {6, Value::kText, 11},
    {19, Value::kText, 12},
    {61, Value::kText, 67},
    {62, Value::kText, 68},
    {63, Value::kText, 69},
};

// Image value fields 18..66 by the tag that fills them (0: no source).
constexpr BYTE kImageValueTags[] = {
    32, 33, 56, 57, 25, 23, 41, 58, 39, 40,  // 18..27
    44, 34, 35, 28, 31, 21, 22, 38, 24, 45,  // 28..37
    59, 60, 37, 36, 8,  26, 27, 13, 42, 30,  // 38..47
    43, 54, 55, 51, 52, 53, 50, 46, 47, 48,  // 48..57
    49, 29, 9,  10, 11, 12, 14, 64, 0,       // 58..66
};
// Fields 18 to 66 need 49 table entries. The position in the table is the field number, so a
// missing or extra entry would shift every field after it.
static_assert(std::size(kImageValueTags) ==
              ImageMetadata::kLastValue - ImageMetadata::kFirstValue + 1);

constexpr TagField kVideoTags[] = {
    {1, Value::kText, 1},     {9, Value::kText, 2},
    {10, Value::kText, 3},    {12, Value::kText, 4},
    {13, Value::kText, 5},    {14, Value::kText, 6},
    {8, Value::kBinary, 8},   {2, Value::kInteger, kVideoDuration},
    {3, Value::kInteger, 13}, {4, Value::kInteger, 14},
    {5, Value::kInteger, 15}, {6, Value::kInteger, 16},
    {7, Value::kInteger, 17}, {11, Value::kInteger, 18},
};

// Returns the first match, so a tag should stand only once in a table.
template <std::size_t N>
TagField Lookup(const TagField (&table)[N], BYTE tag) {
  for (const TagField& f : table)
    if (f.tag == tag) return f;
  return {};
}

TagField AudioTag(BYTE tag) { return Lookup(kAudioTags, tag); }
TagField VideoTag(BYTE tag) { return Lookup(kVideoTags, tag); }
// Tries the text and binary table first, then searches the value table, where the index gives the
// field: tag 32 at index 0 fills field 18, tag 8 at index 24 fills field 42. Tag 0 must return
// early, because 0 in that table marks a field without a source and would otherwise match field
// 66.
TagField ImageTag(BYTE tag) {
  const TagField text = Lookup(kImageTags, tag);
  if (text.value != Value::kNone || tag == 0) return text;
  for (unsigned i = 0; i < std::size(kImageValueTags); ++i)
    if (kImageValueTags[i] == tag) return {tag, Value::kInteger, ImageMetadata::kFirstValue + i};
  return {};
}

// A big-endian integer of 1 to 4 bytes; nullopt for another length.
std::optional<DWORD> BigEndianInteger(std::span<const BYTE> value) {
  if (value.empty() || value.size() > 4) return std::nullopt;
  BYTE padded[4] = {0, 0, 0, 0};
  // Shorter values are moved to the low end: the bytes 01 2C become 00 00 01 2C, which is 300.
  std::copy(value.begin(), value.end(), padded + (4 - value.size()));
  return coding::DecodeBE32(padded);
}

// A text value; it ends at a NUL byte, as every text of a record does.
std::u16string Utf8Text(std::span<const BYTE> value) {
  std::string_view utf8(reinterpret_cast<const char*>(value.data()), value.size());
  // Without a NUL, find gives npos and substr keeps the whole value. Bytes after a NUL are dropped
  // before the conversion, so they cannot make it fail.
  std::optional<std::u16string> text = platform::TryUtf8ToUtf16(utf8.substr(0, utf8.find('\0')));
  if (!text) Raise(ORB_E_MALFORMED_ANSWER);
  return std::move(*text);
}

// Stores one entry's value in the record by the record's tag table.
void ApplyEntry(AudioMetadata& r, BYTE tag, std::span<const BYTE> value) {
  const TagField f = AudioTag(tag);
  switch (f.value) {
    case Value::kText:
      r.Text(f.field) = Utf8Text(value);
      break;
    case Value::kBinary:
      r.cover.assign(value.begin(), value.end());
      break;
    case Value::kInteger:
      // The audio table has a single integer tag, so the value goes straight to tagType. An
      // integer of an unusable length is skipped without failing the record.
      if (auto v = BigEndianInteger(value)) r.tagType = *v;
      break;
    // The duration arrives as decimal digits in text. A zero does not overwrite a duration already
    // stored.
    case Value::kDecimalText: {
      const LONGLONG ms = ParseDecimalInt64(Utf8Text(value));
      if (ms != 0) r.durationMs = static_cast<DWORD>(ms);
      break;
    }
    case Value::kNone:
      break;
  }
}

void ApplyEntry(ImageMetadata& r, BYTE tag, std::span<const BYTE> value) {
  const TagField f = ImageTag(tag);
  switch (f.value) {
    case Value::kText:
      r.Text(f.field) = Utf8Text(value);
      break;
    case Value::kBinary:
      r.thumbnail.assign(value.begin(), value.end());
      break;
    case Value::kInteger:
      // Image values are signed, so four FF bytes are stored as -1.
      if (auto v = BigEndianInteger(value)) r.SetValue(f.field, static_cast<LONG>(*v));
      break;
    default:
      break;
  }
}

void ApplyEntry(VideoMetadata& r, BYTE tag, std::span<const BYTE> value) {
  const TagField f = VideoTag(tag);
  switch (f.value) {
    case Value::kText:
      r.Text(f.field) = Utf8Text(value);
      break;
    case Value::kBinary:
      r.binary.assign(value.begin(), value.end());
      break;
    case Value::kInteger:
      // The duration is divided by 1000 and the remainder dropped, so 65500 is stored as 65; other
      // values are stored as they come.
      if (auto v = BigEndianInteger(value))
        r.SetValue(f.field, f.field == kVideoDuration ? *v / 1000 : *v);
      break;
    default:
      break;
  }
}

// Each entry is a tag byte, a four-byte big-endian length and the value: 1, 0, 0, 0, 1, 'x' is tag
// 1 with the one byte 'x'. A cut-off entry fails the whole record, while an unknown tag is stepped
// over by its length. Empty values leave the field at its default, and a repeated tag overwrites
// the earlier value.
template <class Record>
MetadataRecord ReadEntries(coding::Reader& in) {
  Record record;
  while (in.remaining() > 0) {
    std::uint8_t tag = 0;
    std::uint32_t length = 0;
    std::span<const BYTE> value;
    if (!in.U8(&tag) || !in.BE32(&length) || !in.Bytes(length, &value))
      Raise(ORB_E_MALFORMED_ANSWER);
    if (!value.empty()) ApplyEntry(record, tag, value);
  }
  return record;
}

}  // namespace

// The choice of code matters to ApplyDeviceMetadata, which stores an error marker for
// ORB_E_NOT_FOUND and ORB_E_WRONG_FORMAT (404, 409 and 507 here) but returns other failures.
HRESULT DeviceMetadataStatusResult(LONG status) {
  switch (status) {
    case 200:
      return S_OK;
    case 404:
      return ORB_E_NOT_FOUND;
    case 405:
    case 406:
    case 501:
    case 505:
    case 513:
      return ORB_E_DEVICE_NOT_SUPPORTED;
    case 408:
      return ORB_E_TIMEOUT;
    case 409:
    case 507:
      return ORB_E_WRONG_FORMAT;
    case 413:
      return ORB_E_DEVICE_STATUS_413;
    case 418:
      return ORB_E_MOVE_TO_SAME_FOLDER;
    case 420:
      return ORB_E_ALLOCATION;
    case 503:
      return ORB_E_BUSY;
    case 514:
      return ORB_E_CANCELLED;
    case 600:
      return ORB_E_DEVICE_STATUS_600;
    case 603:
      return ORB_E_DEVICE_STATUS_603;
    case 607:
      return ORB_E_DEVICE_STATUS_607;
    case 608:
      return ORB_E_DEVICE_STATUS_608;
    default: {
      // The status may already be a result code of the component's own family, which passes
      // through unchanged; any other unlisted number becomes ORB_E_UNMAPPED_RESULT.
      const HRESULT hr = static_cast<HRESULT>(status);
      return IsOwnFamily(hr) ? hr : ORB_E_UNMAPPED_RESULT;
    }
  }
}

HRESULT DecodeDeviceMetadata(std::span<const BYTE> entries, MetadataRecord* record) {
  return Guard([&]() -> HRESULT {
    CheckPointer(record);
    // This check also guarantees that the two header reads below succeed, so their results are not
    // tested.
    if (entries.size() <= 2) return ORB_E_MALFORMED_ANSWER;
    coding::Reader in(entries);
    std::uint8_t kind = 0, version = 0;
    in.U8(&kind);
    in.U8(&version);
    if (version != kDeviceMetadataVersion) return ORB_E_NOT_SUPPORTED;
    // The record is assigned only after all its entries were read, so a malformed answer leaves
    // the caller's record as it was.
    switch (kind) {
      case kDeviceMetadataAudio:
        *record = ReadEntries<AudioMetadata>(in);
        break;
      case kDeviceMetadataImage:
        *record = ReadEntries<ImageMetadata>(in);
        break;
      case kDeviceMetadataVideo:
        *record = ReadEntries<VideoMetadata>(in);
        break;
      default:
        return ORB_E_NOT_SUPPORTED;
    }
    return S_OK;
  });
}

}  // namespace orbpim
