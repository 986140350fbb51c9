/*
 * Maps field numbers to array slots and presence bits; image and video records share the two
 * templates, so a value and its bit are set together.
 */
#include "media/metadata_fields.h"

namespace orbpim {

std::u16string& ImageMetadata::Text(unsigned field) {
  // Fields 14 to 66 reach texts.at with an index past its end and throw, as does field 0, whose
  // index wraps.
  return field >= 67 ? moreTexts.at(field - 67) : texts.at(field - 1);
}
const std::u16string& ImageMetadata::Text(unsigned field) const {
  return field >= 67 ? moreTexts.at(field - 67) : texts.at(field - 1);
}
namespace {

// Value fields and their presence bits, the same in image and video records.
template <class R, class V>
void SetPresentValue(R& r, unsigned field, V value) {
  // Goes first: at() throws on a field out of range before the mask is touched.
  r.values.at(field - R::kFirstValue) = value;
  // Needs a 64-bit one: image field 66 sets bit 48.
  r.presence |= 1ull << (field - R::kFirstValue);
}
template <class R>
bool IsValuePresent(const R& r, unsigned field) {
  // The range test keeps the shift below 64, so a foreign field gives false, not an exception.
  return field >= R::kFirstValue && field <= R::kLastValue &&
         (r.presence >> (field - R::kFirstValue) & 1) != 0;
}

}  // namespace

void ImageMetadata::SetValue(unsigned field, LONG value) { SetPresentValue(*this, field, value); }
bool ImageMetadata::HasValue(unsigned field) const { return IsValuePresent(*this, field); }
void VideoMetadata::SetValue(unsigned field, DWORD value) { SetPresentValue(*this, field, value); }
bool VideoMetadata::HasValue(unsigned field) const { return IsValuePresent(*this, field); }

}  // namespace orbpim
