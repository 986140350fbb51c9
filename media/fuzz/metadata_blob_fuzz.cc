// Fuzz target of the metadata blob reader: any bytes must be read or refused without a
// crash, and whatever is read must come back unchanged through a write and a second read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/metadata_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const BYTE> blob(data, size);
  orbpim::ImageMetadata image;
  const HRESULT imageResult = orbpim::ParseImageMetadata(blob, &image);
  orbpim::MetadataRecord record;
  const HRESULT hr = orbpim::ParseMetadata(blob, &record);
  if (SUCCEEDED(imageResult) && (FAILED(hr) || !(std::get<orbpim::ImageMetadata>(record) == image)))
    __builtin_trap();
  if (FAILED(hr)) return 0;

  std::vector<BYTE> written;
  if (FAILED(orbpim::SerializeMetadata(record, &written))) __builtin_trap();
  orbpim::MetadataRecord again;
  if (FAILED(orbpim::ParseMetadata(written, &again)) || !(again == record)) __builtin_trap();
  return 0;
}
