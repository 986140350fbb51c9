/*
 * Converts metadata records to blobs and back. A blob begins with three little-endian 32-bit
 * values (kind, version, size), and the fields follow in the order VisitMetadataFields walks them,
 * with a BlobWriter or a MetadataBlobReader as visitor. An error blob carries a failure code
 * instead of fields, and parsing it returns that code as the result. Outputs are assigned as the
 * last step, so a failed call leaves the caller's object as it was.
 */
#include "media/metadata_records.h"

#include <limits>
#include <new>
#include <type_traits>
#include <variant>

#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "media/metadata_blob_fields.h"
#include "platform/coding.h"

namespace orbpim {
namespace coding = platform::coding;

namespace {

// Visitor that appends to the vector already holding the header; the vector must outlive it.
class BlobWriter {
 public:
  explicit BlobWriter(std::vector<BYTE>* out) : out_(out) {}

  // "AB" becomes 41 00 42 00 00 00, and an empty text is the two zero bytes alone.
  void Text(std::u16string_view text) {
    // A text ends at its first NUL: the blob has no room for one inside.
    text = text.substr(0, text.find(u'\0'));
    for (char16_t unit : text) out_.LE16(unit);
    out_.LE16(0);
  }
  void U32(DWORD v) { out_.LE32(v); }
  void I32(LONG v) { out_.LE32(static_cast<std::uint32_t>(v)); }
  void Mask(ULONGLONG mask) { out_.LE64(mask); }
  void Binary(const std::vector<BYTE>& bytes) {
    out_.LE32(Count32(bytes.size()));
    out_.Bytes(bytes);
  }
  void Entries(const std::vector<PlaylistEntry>& entries) {
    out_.LE32(Count32(entries.size()));
    for (const PlaylistEntry& e : entries) {
      // A constant, not the byte length of this entry, whose texts vary; a reader cannot use it to
      // skip ahead.
      out_.LE32(kPlaylistEntrySize);
      Text(e.title);
      Text(e.path);
      Text(e.third);
    }
  }

 private:
  static std::uint32_t Count32(std::size_t n) {
    // Raise does not return, so a count is never cut to 32 bits; Guard in SerializeMetadata turns
    // it into the result.
    if (n > std::numeric_limits<std::uint32_t>::max()) Raise(ORB_E_INVALID_ARGUMENT);
    return static_cast<std::uint32_t>(n);
  }

  coding::Writer out_;
};

template <class Record>
HRESULT ParseFields(std::span<const BYTE> fields, MetadataRecord* out) {
  Record record;
  MetadataBlobReader reader(fields);
  VisitMetadataFields(record, reader);
  // Checked once after the whole walk, so a field that failed midway discards the record.
  if (!reader.ok()) return ORB_E_UNEXPECTED;
  *out = std::move(record);
  return S_OK;
}

}  // namespace

DWORD MetadataKindOf(const MetadataRecord& record) {
  return std::visit([](const auto& r) { return std::remove_cvref_t<decltype(r)>::kKind; }, record);
}

HRESULT SerializeMetadata(const MetadataRecord& record, std::vector<BYTE>* blob) {
  return Guard([&]() -> HRESULT {
    CheckPointer(blob);
    std::vector<BYTE> out;
    std::visit(
        [&](const auto& r) {
          using Record = std::remove_cvref_t<decltype(r)>;
          // The size is a constant of the record type, which ParseMetadata compares with its
          // minimum; it does not grow with texts or pictures.
          coding::Writer(&out).LE32(Record::kKind).LE32(kMetadataBlobVersion).LE32(Record::kSize);
          BlobWriter writer(&out);
          VisitMetadataFields(r, writer);
        },
        record);
    *blob = std::move(out);
    return S_OK;
  });
}

// Writes four 32-bit values, 16 bytes in all. A success code is not refused here, but
// ParseMetadata reports it as ORB_E_UNEXPECTED.
HRESULT MakeErrorMetadata(HRESULT failure, std::vector<BYTE>* blob) {
  return Guard([&]() -> HRESULT {
    CheckPointer(blob);
    std::vector<BYTE> out;
    coding::Writer(&out)
        .LE32(kMetadataKindError)
        .LE32(kMetadataBlobVersion)
        .LE32(kMetadataSizeError)
        .LE32(static_cast<std::uint32_t>(failure));
    *blob = std::move(out);
    return S_OK;
  });
}

HRESULT ParseMetadata(std::span<const BYTE> blob, MetadataRecord* record) {
  return Guard([&]() -> HRESULT {
    CheckPointer(record);
    coding::Reader header(blob);
    std::uint32_t kind = 0, version = 0, size = 0;
    if (blob.size() < kErrorMetadataBytes || !header.LE32(&kind) || !header.LE32(&version) ||
        !header.LE32(&size))
      return ORB_E_UNEXPECTED;
    const std::span<const BYTE> fields = blob.subspan(kMetadataBlobHeaderBytes);
    switch (kind) {
      case kMetadataKindError: {
        std::uint32_t code = 0;
        header.LE32(&code);
        const HRESULT carried = static_cast<HRESULT>(code);
        // An error blob never parses as S_OK: a code that is no failure, 0 included, becomes
        // ORB_E_UNEXPECTED.
        return FAILED(carried) ? carried : ORB_E_UNEXPECTED;
      }
      case kMetadataKindAudio:
        // A smaller size is refused, while a larger one passes and the known fields are read.
        if (size < kMetadataSizeAudio) return ORB_E_UNEXPECTED;
        return ParseFields<AudioMetadata>(fields, record);
      case kMetadataKindImage:
        if (size < kMetadataSizeImage) return ORB_E_IMAGE_BLOB_TOO_SMALL;
        return ParseFields<ImageMetadata>(fields, record);
      case kMetadataKindVideo:
        if (size < kMetadataSizeVideo) return ORB_E_UNEXPECTED;
        return ParseFields<VideoMetadata>(fields, record);
      case kMetadataKindPlaylist:
        if (size < kMetadataSizePlaylist) return ORB_E_UNEXPECTED;
        return ParseFields<PlaylistMetadata>(fields, record);
      default:
        return ORB_E_WRONG_FORMAT;
    }
  });
}

HRESULT ParseImageMetadata(std::span<const BYTE> blob, ImageMetadata* record) {
  return Guard([&]() -> HRESULT {
    CheckPointer(record);
    if (blob.size() < kErrorMetadataBytes) return ORB_E_UNEXPECTED;
    // Another kind is refused before its fields are read.
    std::uint32_t kind = 0;
    coding::Reader(blob).LE32(&kind);
    // Error blobs are let through so that ParseMetadata can return the failure they carry.
    if (kind != kMetadataKindImage && kind != kMetadataKindError) return ORB_E_WRONG_FORMAT;
    MetadataRecord parsed;
    // Leaves on failure, error blobs included, so the std::get below always meets an
    // ImageMetadata.
    Check(ParseMetadata(blob, &parsed));
    *record = std::move(std::get<ImageMetadata>(parsed));
    return S_OK;
  });
}

}  // namespace orbpim
