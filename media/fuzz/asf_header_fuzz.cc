// Fuzz target of the ASF header reader behind the WMA parser: any bytes are read or refused
// without a crash, and every attribute read can be asked for by name and index.
#include <cstddef>
#include <cstdint>
#include <span>

#include "asf_header.h"
#include "media/audio_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const BYTE> bytes(data, size);
  orbpim::CAsfHeaderInfo info;
  if (info.Open(bytes)) {
    for (std::size_t i = 0; i < info.GetAttributeCount(); ++i) {
      const orbpim::AsfAttribute* a = info.GetAttributeByIndex(i);
      if (a == nullptr || info.GetAttributeByName(a->stream, a->name) == nullptr) __builtin_trap();
      a->Text();
    }
  }
  orbpim::AudioMetadata record;
  DWORD needed = 0;
  orbpim::ParseWindowsMedia(bytes, &record, &needed);
  return 0;
}
