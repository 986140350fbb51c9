// The phone's own metadata of a media file: the answer of a "METADATA:" request, decoded by
// the connectivity layer's metadata decoder into entries, and the entries read into a
// metadata record (media/metadata_records.h).
//
// Decoded entries (phone data; every reader takes hostile bytes):
//
//   u8 kind (1 audio, 2 image, 3 video), u8 version (2), then entries to the end:
//   u8 tag, u32 big-endian length, that many value bytes
//
// A value is, by its record's tag table: a UTF-8 text (up to a NUL byte); an integer of 1
// to 4 bytes, big-endian (other lengths are skipped); or a binary kept as it is (audio tag
// 14, the cover; image tag 1, the thumbnail; video tag 8). An empty value leaves its field unset;
// an unknown tag is skipped. Audio tag 18 is the duration as decimal text; video tag 2 a duration
// the record keeps in thousandths. An integer in an image or video record sets its presence bit.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "cache/records.h"
#include "connectivity/conml_request.h"
#include "media/metadata_records.h"
#include "platform/owners.h"
#include "platform/types.h"
#include "store/convert_data.h"

namespace orbpim {

inline constexpr BYTE kDeviceMetadataAudio = 1;
inline constexpr BYTE kDeviceMetadataImage = 2;
inline constexpr BYTE kDeviceMetadataVideo = 3;
inline constexpr BYTE kDeviceMetadataVersion = 2;

// The status the decoder is asked to report for an empty answer, and its success status.
inline constexpr LONG kDeviceMetadataEmptyStatus = 407;
inline constexpr LONG kDeviceMetadataStatusOk = 200;

// Format code bits (the high word of MediaRecord::attributes) that say where metadata can
// come from.
inline constexpr DWORD kFormatPhoneMetadata = 0x1000000;  // the phone answers "METADATA:"
inline constexpr DWORD kFormatPcMetadata = 0x2000000;     // the PC reads the file's bytes

// The format code a record carries in the high half of its attributes.
inline DWORD RecordFormatCode(const MediaRecord& record) {
  return static_cast<DWORD>(static_cast<ULONGLONG>(record.attributes) >> 32);
}

// ApplyDeviceMetadata's answer that the file is to be read instead (a success code).
inline constexpr HRESULT kReadFileInstead = 0x2000000;

// The media categories (MediaRecord::folderUid) of the records.
inline constexpr LONGLONG kCategorySongs = 1;
inline constexpr LONGLONG kCategoryImages = 10;
inline constexpr LONGLONG kCategoryVideos = 11;

// The result of a decoder status: S_OK for 200, the table's code for the phone's statuses,
// the status itself when it already is one of the component's codes, else
// ORB_E_UNMAPPED_RESULT (0x80100011).
HRESULT DeviceMetadataStatusResult(LONG status);

// Reads decoded entries into *record (replaced). S_OK; ORB_E_MALFORMED_ANSWER (0x80500000)
// for 2 bytes or fewer, an entry that runs past the end, or a text that is not UTF-8;
// ORB_E_NOT_SUPPORTED (0x80100024) for another kind or version; ORB_E_OUT_OF_MEMORY.
// *record is untouched on failure.
HRESULT DecodeDeviceMetadata(std::span<const BYTE> entries, MetadataRecord* record);

// The extractor state that outlives one call. Used on one thread at a time.
class CMOSAMetadata : public HelpToConvertData {
 public:
  using DecoderFactory = std::function<HRESULT(IMetadataDecoder** decoder)>;

  // Default: CoCreateInstance(CLSID_MetadataDecoder, in process).
  CMOSAMetadata();
  explicit CMOSAMetadata(DecoderFactory createDecoder);
  ~CMOSAMetadata() override;

  // The music folder (set for platform level 1 phones) and whether playlists are written
  // as UCS-2; used by the playlist code.
  std::u16string musicFolder;
  bool ucs2Playlists = false;

  // Hands the phone's answer to the decoder (made at the first call and kept) and reads its
  // entries. S_OK; ORB_E_UNEXPECTED (0x80100010) when the decoder cannot be made; the
  // decoder's failure; DeviceMetadataStatusResult of a status other than 200;
  // ORB_E_MALFORMED_ANSWER when the decoder gives no byte array of more than 2 bytes; the
  // failures of DecodeDeviceMetadata.
  HRESULT DecodeAnswer(std::span<const BYTE> answer, MetadataRecord* record);

 private:
  DecoderFactory createDecoder_;
  platform::ComPtr<IMetadataDecoder> decoder_;
};

// Fills `record` from the phone's answer: on success its metadata becomes the record's blob
// and its folder uid the record's category (songs, images, videos); *hasThumbnail
// (optional) says whether an image record carries a thumbnail. When the answer fails and the
// file's format code lets the PC read the file, the phone-metadata bit is cleared in the
// format code and the result is kReadFileInstead; otherwise a failure ORB_E_NOT_FOUND or
// ORB_E_WRONG_FORMAT leaves the error marker with that code as the record's metadata and
// the result is S_OK, and any other failure is returned with the record unchanged.
// ORB_E_POINTER for a null `record`.
HRESULT ApplyDeviceMetadata(CMOSAMetadata& extractor, MediaRecord* record,
                            std::span<const BYTE> answer, bool* hasThumbnail);

// `blob` as a MediaRecord's metadata (a process-heap copy), or the error marker of
// `failure`. Failures are raised (orbpim/raise.h) or thrown as std::bad_alloc.
void StoreRecordMetadata(MediaRecord* record, std::span<const BYTE> blob);
void StoreErrorMetadata(MediaRecord* record, HRESULT failure);

// The client-visible form of a record's metadata: its blob as a VT_ARRAY | VT_UI1 VARIANT,
// or VT_EMPTY when it has none. S_OK; ORB_E_OUT_OF_MEMORY; ORB_E_POINTER.
HRESULT RecordMetadataToVariant(const MediaRecord& record, platform::Variant* out);

}  // namespace orbpim
