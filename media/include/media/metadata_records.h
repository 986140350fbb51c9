// The metadata records of media files (songs, images, videos, playlists) and the metadata
// blob, the form in which a record is stored in the cache's files_data.meta_data column and
// handed to clients.
//
// The records themselves, plain data, are in media/metadata_fields.h.
//
// Metadata blob (every integer little-endian; each text UTF-16LE ended by one NUL unit, an
// absent text written as the NUL alone; a binary as u32 length and that many bytes):
//
//   offset 0   u32 kind (kMetadataKind...)
//   offset 4   u32 version, always 1
//   offset 8   u32 the record's size (kMetadataSize...)
//   offset 12  the fields in field order
//
//   audio     texts 1..18, u32 19, u32 20, binary 21/22 (cover), u32 23
//             = 64 + 2 * (text units) + cover bytes
//   image     texts 1..13, binary 14/15 (thumbnail), u32 16..66 (16/17: presence mask,
//             low half first), texts 67..69   = 252 + 2 * (text units) + thumbnail bytes
//   video     texts 1..7, binary 8/9, u32 10..19 (10/11: presence mask)
//             = 70 + 2 * (text units) + binary bytes
//   playlist  text 1 (name), u32 entry count, per entry u32 16 and its three texts, u32 field
//             4, text 5   = 24 + 2 * (text units) + 10 per entry
//   error     u32 0xFFFFFFFF, u32 1, u32 4, u32 the failure code (16 bytes)
//
// All functions are pure and thread-safe. Readers take hostile bytes.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cache/media_metadata.h"  // kMetadataKindImage
#include "media/metadata_fields.h"
#include "platform/types.h"

namespace orbpim {

inline constexpr DWORD kMetadataKindError = 0xFFFFFFFF;

inline constexpr DWORD kMetadataBlobVersion = 1;

inline constexpr DWORD kMetadataSizeError = 4;
inline constexpr std::size_t kErrorMetadataBytes = 16;

static_assert(ImageMetadata::kKind == kMetadataKindImage);

using MetadataRecord = std::variant<AudioMetadata, ImageMetadata, VideoMetadata, PlaylistMetadata>;

// The kind that stands at the head of `record`'s blob.
DWORD MetadataKindOf(const MetadataRecord& record);

// The blob of `record` into *blob (replaced). A text is written up to its first NUL unit,
// if it holds one. S_OK; ORB_E_OUT_OF_MEMORY (0x80100015); ORB_E_INVALID_ARGUMENT
// (0x80100013) for a binary or entry count beyond 32 bits; ORB_E_POINTER for a null `blob`.
HRESULT SerializeMetadata(const MetadataRecord& record, std::vector<BYTE>* blob);

// The 16-byte error marker that carries `failure`, into *blob (replaced). S_OK;
// ORB_E_OUT_OF_MEMORY; ORB_E_POINTER.
HRESULT MakeErrorMetadata(HRESULT failure, std::vector<BYTE>* blob);

// Reads a blob of any kind into *record. S_OK; for an error marker the failure it carries
// when that is a failure code, else ORB_E_UNEXPECTED (0x80100010); ORB_E_WRONG_FORMAT
// (0x80400009) for an unknown kind; ORB_E_IMAGE_BLOB_TOO_SMALL (0x8040000D) for an image
// blob whose size field is below 280; ORB_E_UNEXPECTED for a blob shorter than 16 bytes,
// another record's size field below its size, a field that runs past the end, or a playlist
// entry whose size is not 16; ORB_E_OUT_OF_MEMORY. A size field above the record's size is
// accepted and the known fields read; bytes after the last field are ignored. *record is
// untouched on failure. The version field is not checked.
HRESULT ParseMetadata(std::span<const BYTE> blob, MetadataRecord* record);

// As ParseMetadata for an image blob; ORB_E_WRONG_FORMAT for a record of another kind (a
// blob the cache keeps without looking into it).
HRESULT ParseImageMetadata(std::span<const BYTE> blob, ImageMetadata* record);

}  // namespace orbpim
