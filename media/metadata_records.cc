#include "media/metadata_records.h"

#include <limits>
#include <new>
#include <type_traits>
#include <variant>

#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/coding.h"

namespace orbpim {
namespace coding = platform::coding;

namespace {

constexpr std::size_t kBlobHeaderBytes = 12;

// The fields of each record in blob order, for a writer or a reader alike (`R` is the record,
// const for the writer). One list per record, so the two directions cannot disagree.
template <class R, class Io>
void VisitFields(R& r, Io& io) {
  using Record = std::remove_const_t<R>;
  if constexpr (std::is_same_v<Record, AudioMetadata>) {
    for (auto& text : r.texts) io.Text(text);
    io.U32(r.tagType);
    io.U32(r.durationMs);
    io.Binary(r.cover);
    io.U32(r.field23);
  } else if constexpr (std::is_same_v<Record, ImageMetadata>) {
    for (auto& text : r.texts) io.Text(text);
    io.Binary(r.thumbnail);
    io.Mask(r.presence);
    for (auto& value : r.values) io.I32(value);
    for (auto& text : r.moreTexts) io.Text(text);
  } else if constexpr (std::is_same_v<Record, VideoMetadata>) {
    for (auto& text : r.texts) io.Text(text);
    io.Binary(r.binary);
    io.Mask(r.presence);
    for (auto& value : r.values) io.U32(value);
  } else {
    static_assert(std::is_same_v<Record, PlaylistMetadata>);
    io.Text(r.name);
    io.Entries(r.entries);
    io.U32(r.field4);
    io.Text(r.field5);
  }
}

class BlobWriter {
 public:
  explicit BlobWriter(std::vector<BYTE>* out) : out_(out) {}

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
      out_.LE32(kPlaylistEntrySize);
      Text(e.title);
      Text(e.path);
      Text(e.third);
    }
  }

 private:
  static std::uint32_t Count32(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) Raise(ORB_E_INVALID_ARGUMENT);
    return static_cast<std::uint32_t>(n);
  }

  coding::Writer out_;
};

// Reads fields until one does not fit; from then on the reader stays failed and the fields
// keep what they held.
class BlobReader {
 public:
  explicit BlobReader(std::span<const BYTE> fields) : in_(fields) {}

  void Text(std::u16string& text) {
    std::u16string read;
    std::uint16_t unit = 0;
    while (in_.LE16(&unit) && unit != 0) read.push_back(static_cast<char16_t>(unit));
    if (in_.ok()) text = std::move(read);
  }
  void U32(DWORD& v) {
    std::uint32_t read = 0;
    if (in_.LE32(&read)) v = read;
  }
  void I32(LONG& v) {
    std::uint32_t read = 0;
    if (in_.LE32(&read)) v = static_cast<LONG>(read);
  }
  void Mask(ULONGLONG& mask) {
    std::uint64_t read = 0;
    if (in_.LE64(&read)) mask = read;
  }
  void Binary(std::vector<BYTE>& bytes) {
    std::uint32_t length = 0;
    std::span<const BYTE> view;
    if (in_.LE32(&length) && in_.Bytes(length, &view)) bytes.assign(view.begin(), view.end());
  }
  void Entries(std::vector<PlaylistEntry>& entries) {
    std::uint32_t count = 0;
    if (!in_.LE32(&count)) return;
    // The count is not trusted for a reservation: each entry is read, and checked against
    // the bytes that remain, before the next.
    std::vector<PlaylistEntry> read;
    for (std::uint32_t i = 0; i < count && in_.ok(); ++i) {
      std::uint32_t size = 0;
      if (in_.LE32(&size) && size != kPlaylistEntrySize) in_.Fail();
      PlaylistEntry e;
      Text(e.title);
      Text(e.path);
      Text(e.third);
      if (in_.ok()) read.push_back(std::move(e));
    }
    if (in_.ok()) entries = std::move(read);
  }

  bool ok() const { return in_.ok(); }

 private:
  coding::Reader in_;
};

template <class Record>
HRESULT ParseFields(std::span<const BYTE> fields, MetadataRecord* out) {
  Record record;
  BlobReader reader(fields);
  VisitFields(record, reader);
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
          coding::Writer(&out).LE32(Record::kKind).LE32(kMetadataBlobVersion).LE32(Record::kSize);
          BlobWriter writer(&out);
          VisitFields(r, writer);
        },
        record);
    *blob = std::move(out);
    return S_OK;
  });
}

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
    const std::span<const BYTE> fields = blob.subspan(kBlobHeaderBytes);
    switch (kind) {
      case kMetadataKindError: {
        std::uint32_t code = 0;
        header.LE32(&code);
        const HRESULT carried = static_cast<HRESULT>(code);
        return FAILED(carried) ? carried : ORB_E_UNEXPECTED;
      }
      case kMetadataKindAudio:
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
    if (kind != kMetadataKindImage && kind != kMetadataKindError) return ORB_E_WRONG_FORMAT;
    MetadataRecord parsed;
    Check(ParseMetadata(blob, &parsed));
    *record = std::move(std::get<ImageMetadata>(parsed));
    return S_OK;
  });
}

}  // namespace orbpim
