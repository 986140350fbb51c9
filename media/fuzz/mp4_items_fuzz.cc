// Fuzz target of the MP4 item parser and of the audio extraction's needed-length rules: any
// bytes (looping, lying or truncated boxes) end the parse without a crash, and a request for
// more bytes always reaches past the bytes given.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/audio_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const BYTE> bytes(data, size);
  orbpim::AudioMetadata record;
  DWORD needed = 0;
  orbpim::ParseMp4Items(bytes, &record, &needed);
  if (needed != 0 && needed <= size) __builtin_trap();
  orbpim::AudioMetadata extracted;
  orbpim::ExtractAudioMetadata(orbpim::kFormatM4a, bytes, size, &extracted, &needed);
  return 0;
}
