// Fuzz target of the ID3v2 parser: any bytes are read or refused without a crash or a read
// past them, whatever the file size claims, and a tag's request never lies inside the bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/audio_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const BYTE> bytes(data, size);
  for (ULONGLONG fileSize : {ULONGLONG{size}, ULONGLONG{size} * 1000, ULONGLONG{0}}) {
    orbpim::AudioMetadata record;
    DWORD needed = 0;
    orbpim::ParseId3v2(bytes, fileSize, &record, &needed);
    if (needed != 0 && needed <= size) __builtin_trap();
  }
  return 0;
}
