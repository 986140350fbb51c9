// The item data a client gets for a media file (GetData of the media files store): the
// file's record and its metadata blob, packed in one byte array. Clients read it as a file
// format (docs/cli.md, "Media item data"), so the layout only ever grows at its end, and a
// new layout number is made for anything else.
//
// Every integer little-endian:
//   u32 layout (kMediaItemDataLayout)
//   u64 item id, u64 category (the folder id: 1 songs, 2 playlists, 3 albums, 10 images,
//       11 videos), u64 version
//   u64 file size, u64 created, u64 modified, u64 accessed (FILETIME, UTC)
//   u64 attributes (low word the permission bits, high word the format code)
//   four counted texts, each a u32 count of UTF-16 code units and the units: file name,
//       file type (extension), device folder path, PC path
//   u32 metadata length and the metadata blob (0 when the record has none)
#pragma once

#include <span>
#include <vector>

#include "cache/records.h"

namespace orbpim {

inline constexpr DWORD kMediaItemDataLayout = 1;

// The item data of `record` with `metadata` as its blob, into *out (replaced). S_OK;
// ORB_E_OUT_OF_MEMORY; ORB_E_INVALID_ARGUMENT for a text or blob beyond 32-bit counts.
HRESULT PackMediaItemData(const MediaRecord& record, std::span<const BYTE> metadata,
                          std::vector<BYTE>* out);

}  // namespace orbpim
