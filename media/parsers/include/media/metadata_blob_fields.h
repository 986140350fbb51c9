// The fields of the metadata blob (media/metadata_records.h gives the layout) after its
// 12-byte header: the one list of them, and a bounds-checked reader of them. Plain code over
// the platform's byte coding, so that a program that only reads blobs (the client) reads
// them the way the media store writes them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "media/metadata_fields.h"
#include "platform/coding.h"

namespace orbpim {

inline constexpr std::size_t kMetadataBlobHeaderBytes = 12;

// The fields of each record in blob order, for a writer or a reader alike (`R` is the record,
// const for the writer). One list per record, so the two directions cannot disagree.
template <class R, class Io>
void VisitMetadataFields(R& r, Io& io) {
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

// Reads fields until one does not fit; from then on the reader stays failed and the fields
// keep what they held.
class MetadataBlobReader {
 public:
  explicit MetadataBlobReader(std::span<const BYTE> fields) : in_(fields) {}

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
  platform::coding::Reader in_;
};

}  // namespace orbpim
