// The extraction of a media file's metadata from the file's own bytes (usually only its
// head) into a metadata record and the record's blob, the reader of the items that the
// phone's media data store sends, and the codec the cache's media path uses.
//
// Format codes (media/file_types.h): the family bit selects the record (0x1000 image, 0x2000
// song, 0x8001 playlist); the low bits the parser. Bytes are phone data: every parser takes
// hostile input.
#pragma once

#include <span>
#include <vector>

#include "cache/media_metadata.h"
#include "cache/records.h"
#include "media/metadata_records.h"
#include "media/playlist.h"
#include "platform/types.h"

namespace orbpim {

// Largest needed length an extraction asks for; a request beyond it is never made.
inline constexpr DWORD kMaxNeededLength = 2100000;
// Images below this size are fetched whole when their head has no thumbnail.
inline constexpr LONGLONG kWholeImageLimit = 2000000;
// The bit of a record's format code that marks its metadata as final.
inline constexpr DWORD kFormatFinalMetadata = 0x80000000;

// Runs the parser of `format` (the low 20 bits of a format code) over `bytes` of the file
// `record` describes (its size, name and folder are read). S_OK with *out filled;
// ORB_E_NOT_FOUND (0x80100025) when nothing was found; ORB_E_UNEXPECTED (0x80100010) for a
// format without parser; the playlist reader's failures; ORB_E_OUT_OF_MEMORY. *needed: 0,
// the number of bytes of the file the parser wants, or kNoMoreBytesHelp.
HRESULT ExtractMetadata(const MediaRecord& record, DWORD format, std::span<const BYTE> bytes,
                        const PlaylistPaths& paths, MetadataRecord* out, DWORD* needed);

// Extracts from record->fileData and stores the blob (or, for ORB_E_NOT_FOUND and
// ORB_E_WRONG_FORMAT, the error marker) in the record; sets the final bit of its format code
// when the whole file was seen or is to be fetched, and may turn a video record that holds
// a song into a song. *needed (optional): the bytes of the file to supply next, 0 for none.
// Never throws.
HRESULT ExtractRecordMetadata(MediaRecord* record, DWORD* needed, const PlaylistPaths& paths);

// Fills `record` from an item of the phone's media data store (a song's tag entries, or a
// playlist's text): metadata blob, category, version, folder and name, modification time and
// size; the item id is computed anew from name and folder unless the file is a virtual
// playlist of the phone (".vir", ".pla"), whose empty form sets *emptyVirtual. S_OK;
// ORB_E_MALFORMED_ANSWER (0x80500000); ORB_E_NOT_SUPPORTED (0x80100024) for another song
// layout; ORB_E_INVALID_ARGUMENT for a path that cannot give an item id; ORB_E_OUT_OF_MEMORY.
HRESULT ApplyMediaItem(MediaRecord* record, std::span<const BYTE> content, bool* emptyVirtual);

// The codec of the media files store's cache. Stateless: one object serves every store.
class CMediaMetadataCodec final : public IMediaMetadataCodec {
 public:
  HRESULT ExtractRecordMetadata(MediaRecord* record) override;
  HRESULT MakeErrorMetadata(HRESULT failure, std::vector<BYTE>* blob) override;
  HRESULT InspectImageMetadata(std::span<const BYTE> blob, ImageThumbnailInfo* info) override;
  HRESULT ReplaceImageThumbnail(std::span<const BYTE> blob, std::span<const BYTE> thumbnail,
                                std::vector<BYTE>* out) override;
};

// The one codec object of the process.
IMediaMetadataCodec& SharedMediaMetadataCodec();

}  // namespace orbpim
