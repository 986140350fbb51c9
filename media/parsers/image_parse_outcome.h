// The outcome rule the image parsers share (see media/image_parsers.h) and the small helpers
// they have in common. Private to orb_media_parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "media/metadata_fields.h"

namespace orbpim {

// Whether the record holds any text, value or thumbnail.
bool HasImageField(const ImageMetadata& record);

// Ends a parse that recognised its format: a parse that asked for nothing and found no
// thumbnail wants no more bytes (kNoMoreBytesHelp, counts as found). The parser's result.
bool FinishImageParse(const ImageMetadata& record, DWORD* neededLength);

// Whether `bytes` hold `prefix` at `at`.
bool HasPrefix(std::span<const BYTE> bytes, std::size_t at, std::string_view prefix);

// Sets value field `field` (with its presence bit) when `value` is not 0; the low 32 bits.
void SetNonZeroValue(ImageMetadata* record, unsigned field, std::uint64_t value);

}  // namespace orbpim
