// Fuzz target of the reader of the phone's metadata entries: any bytes must be read or
// refused without a crash, and a record read must survive its blob unchanged.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/device_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orbpim::MetadataRecord record;
  if (FAILED(orbpim::DecodeDeviceMetadata(std::span<const BYTE>(data, size), &record))) return 0;
  std::vector<BYTE> blob;
  if (FAILED(orbpim::SerializeMetadata(record, &blob))) __builtin_trap();
  orbpim::MetadataRecord again;
  if (FAILED(orbpim::ParseMetadata(blob, &again)) || !(again == record)) __builtin_trap();
  return 0;
}
