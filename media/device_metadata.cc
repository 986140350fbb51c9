/*
 * Turns the phone's metadata answer for a media file into the blob and category kept in its
 * MediaRecord. ApplyDeviceMetadata drives the path: DecodeAnswer has the COM decoder split the
 * answer into status and entries, DecodeDeviceMetadata reads the entries, and the result is
 * serialised and stored. When that fails, the record either asks for the file to be read instead,
 * gets an error marker, or the failure is returned.
 */
#include "media/device_metadata.h"

#include <utility>
#include <vector>

#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/com.h"

namespace orbpim {

namespace {

HRESULT CreateDecoderInProcess(IMetadataDecoder** decoder) {
  return CoCreateInstance(CLSID_MetadataDecoder, nullptr, CLSCTX_INPROC_SERVER,
                          IID_IMetadataDecoder, reinterpret_cast<void**>(decoder));
}

LONGLONG CategoryOf(const MetadataRecord& record) {
  switch (MetadataKindOf(record)) {
    case kMetadataKindAudio:
      return kCategorySongs;
    case kMetadataKindImage:
      return kCategoryImages;
    default:
      return kCategoryVideos;
  }
}

}  // namespace

CMOSAMetadata::CMOSAMetadata() : CMOSAMetadata(DecoderFactory()) {}
CMOSAMetadata::CMOSAMetadata(DecoderFactory createDecoder)
    : createDecoder_(createDecoder ? std::move(createDecoder) : &CreateDecoderInProcess) {}
CMOSAMetadata::~CMOSAMetadata() = default;

// The decoder is made on first use and kept for later calls. A failed creation stores nothing, so
// the next call tries again.
HRESULT CMOSAMetadata::DecodeAnswer(std::span<const BYTE> answer, MetadataRecord* record) {
  return Guard([&]() -> HRESULT {
    CheckPointer(record);
    if (!decoder_) {
      platform::ComPtr<IMetadataDecoder> made;
      if (FAILED(createDecoder_(made.put())) || !made) return ORB_E_UNEXPECTED;
      decoder_ = std::move(made);
    }
    platform::SafeArrayPtr input;
    if (FAILED(platform::MakeByteArray(answer, input))) return ORB_E_OUT_OF_MEMORY;
    // The decoder leaves this value in place for an empty answer, which is then judged like a
    // status from the device.
    LONG status = kDeviceMetadataEmptyStatus;
    platform::SafeArrayPtr decoded;
    Check(decoder_->Decode(input.get(), &status, decoded.put()));
    if (status != kDeviceMetadataStatusOk) return DeviceMetadataStatusResult(status);
    std::vector<BYTE> entries;
    // Two bytes hold only the kind and version, so an answer needs more than that to carry an
    // entry.
    if (!decoded || FAILED(platform::ReadByteArray(decoded.get(), entries)) || entries.size() <= 2)
      return ORB_E_MALFORMED_ANSWER;
    return DecodeDeviceMetadata(entries, record);
  });
}

void StoreRecordMetadata(MediaRecord* record, std::span<const BYTE> blob) {
  record->metadata = HeapCopy(blob.size(), blob.data());
  record->metadataLength = static_cast<LONGLONG>(blob.size());
}

void StoreErrorMetadata(MediaRecord* record, HRESULT failure) {
  std::vector<BYTE> marker;
  Check(MakeErrorMetadata(failure, &marker));
  StoreRecordMetadata(record, marker);
}

HRESULT ApplyDeviceMetadata(CMOSAMetadata& extractor, MediaRecord* record,
                            std::span<const BYTE> answer, bool* hasThumbnail) {
  return Guard([&]() -> HRESULT {
    CheckPointer(record);
    MetadataRecord decoded;
    HRESULT hr = extractor.DecodeAnswer(answer, &decoded);
    std::vector<BYTE> blob;
    if (SUCCEEDED(hr)) hr = SerializeMetadata(decoded, &blob);
    if (SUCCEEDED(hr)) {
      StoreRecordMetadata(record, blob);
      record->folderUid = CategoryOf(decoded);
      // Written for images only; for audio and video the caller's value stays as it was.
      if (hasThumbnail != nullptr && std::holds_alternative<ImageMetadata>(decoded))
        *hasThumbnail = !std::get<ImageMetadata>(decoded).thumbnail.empty();
      return S_OK;
    }
    // Reading the file comes before any error handling, whatever the failure was. The phone flag
    // sits in the upper 32 bits of attributes, so it is widened before the shift, and the 64-bit
    // complement keeps all other bits.
    if ((RecordFormatCode(*record) & kFormatPcMetadata) != 0) {
      record->attributes &=
          ~static_cast<LONGLONG>(static_cast<ULONGLONG>(kFormatPhoneMetadata) << 32);
      return kReadFileInstead;
    }
    // These two failures are stored as the item's metadata and count as success; others go back to
    // the caller with the record unchanged.
    if (hr == ORB_E_NOT_FOUND || hr == ORB_E_WRONG_FORMAT) {
      StoreErrorMetadata(record, hr);
      return S_OK;
    }
    return hr;
  });
}

// A record without metadata gives an empty VARIANT and S_OK.
HRESULT RecordMetadataToVariant(const MediaRecord& record, platform::Variant* out) {
  if (out == nullptr) return ORB_E_POINTER;
  out->reset();
  if (record.metadataLength <= 0 || !record.metadata) return S_OK;
  const auto* bytes = static_cast<const BYTE*>(record.metadata.get());
  return SUCCEEDED(platform::MakeByteArrayVariant(
             {bytes, static_cast<std::size_t>(record.metadataLength)}, *out))
             ? S_OK
             : ORB_E_OUT_OF_MEMORY;
}

}  // namespace orbpim
