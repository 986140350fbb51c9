// Fuzz target of the reader of the phone's media data store items: any bytes must be read
// or refused without a crash, and a record read must carry a blob that reads back.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/metadata_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orbpim::MediaRecord record;
  record.uid = 42;
  bool emptyVirtual = false;
  if (FAILED(orbpim::ApplyMediaItem(&record, std::span<const BYTE>(data, size), &emptyVirtual)))
    return 0;
  if (!record.metadata || record.metadataLength <= 0) __builtin_trap();
  orbpim::MetadataRecord back;
  if (FAILED(orbpim::ParseMetadata(
          std::span<const BYTE>(static_cast<const BYTE*>(record.metadata.get()),
                                static_cast<std::size_t>(record.metadataLength)),
          &back)))
    __builtin_trap();
  return 0;
}
