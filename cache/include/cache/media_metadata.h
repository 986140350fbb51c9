// IMediaMetadataCodec: what the data store common layer needs from the media metadata code
// (the extractors and the metadata blob layout live with the media store): extracting a
// record's metadata from its file data, the error marker blob, and looking into and
// rewriting the thumbnail of an image blob. Tests pass a fake; the media store passes the
// real one.
//
// Threads: the common layer calls it on its worker thread (store tasks) and on the callers'
// threads of its media-file read operations, always under its store lock, so an
// implementation used by one store object needs no lock of its own. Nothing here may block
// for long.
#pragma once

#include <span>
#include <vector>

#include "cache/records.h"
#include "platform/types.h"

namespace orbpim {

// The metadata kind of image records, as it stands at the head of a blob.
inline constexpr DWORD kMetadataKindImage = 0x20;

// What an image blob says about its thumbnail.
struct ImageThumbnailInfo {
  bool present = false;  // the record carries a thumbnail buffer
  DWORD length = 0;      // its length field
};

class IMediaMetadataCodec {
 public:
  virtual ~IMediaMetadataCodec() = default;

  // Extracts the metadata of `record` from its file data (record->fileData, fileDataLength
  // bytes, usually only the head of the file) by the format code in its attributes, and
  // stores the blob in record->metadata / metadataLength. S_OK with metadata; otherwise the
  // extraction's failure, the record's metadata then either the error marker (for failures
  // whose marker is kept) or still absent. May change the record's folder uid (a video that
  // turns out to be audio) and the final bit of its format code.
  virtual HRESULT ExtractRecordMetadata(MediaRecord* record) = 0;

  // The error marker blob that carries `failure`, into *blob (replaced). S_OK, or
  // ORB_E_OUT_OF_MEMORY.
  virtual HRESULT MakeErrorMetadata(HRESULT failure, std::vector<BYTE>* blob) = 0;

  // Decodes `blob` as an image metadata blob. S_OK with *info filled; ORB_E_WRONG_FORMAT
  // (0x80400009) for a blob of another kind; the code an error marker carries; another
  // failure for a blob that does not decode. Reads only `blob`; hostile bytes are fine.
  virtual HRESULT InspectImageMetadata(std::span<const BYTE> blob, ImageThumbnailInfo* info) = 0;

  // The encoding of `blob` (an image blob; empty: a new, empty image record) with its
  // thumbnail replaced by `thumbnail`, into *out (replaced). S_OK, or the failure of
  // decoding or encoding (*out then unspecified).
  virtual HRESULT ReplaceImageThumbnail(std::span<const BYTE> blob, std::span<const BYTE> thumbnail,
                                        std::vector<BYTE>* out) = 0;
};

}  // namespace orbpim
