// The outcome rule the image parsers share (see media/image_parsers.h), and small pieces of
// filling an image record. Private to orb_media.
#pragma once

#include <cstdint>

#include "media/metadata_records.h"

namespace orbpim {

// Whether the record holds any text, value or thumbnail.
bool HasImageField(const ImageMetadata& record);

// Ends a parse that recognised its format: a parse that asked for nothing and found no
// thumbnail wants no more bytes (kNoMoreBytesHelp, counts as found). The parser's result.
bool FinishImageParse(const ImageMetadata& record, DWORD* neededLength);

// Sets value field `field` (with its presence bit) when `value` is not 0; the low 32 bits.
void SetNonZeroValue(ImageMetadata* record, unsigned field, std::uint64_t value);

}  // namespace orbpim
