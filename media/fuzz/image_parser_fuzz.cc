// Fuzz target of one image parser (ORB_IMAGE_PARSER, set per target: ParseJpegMetadata,
// ParseGifMetadata or ParsePngMetadata): any bytes are read without a read past them, a crash
// or a long loop; a parser that found nothing asks for nothing it cannot use; what it fills
// survives its blob.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/image_parsers.h"
#include "media/metadata_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orbpim::ImageMetadata record;
  DWORD needed = 0;
  const bool found = orbpim::ORB_IMAGE_PARSER(std::span<const BYTE>(data, size), &record, &needed);
  if (!found && needed == orbpim::kNoMoreBytesHelp) __builtin_trap();
  if (needed != 0 && needed != orbpim::kNoMoreBytesHelp && needed <= size) __builtin_trap();
  std::vector<BYTE> blob;
  if (FAILED(orbpim::SerializeMetadata(record, &blob))) __builtin_trap();
  orbpim::ImageMetadata again;
  if (FAILED(orbpim::ParseImageMetadata(blob, &again)) || !(again == record)) __builtin_trap();
  return 0;
}
