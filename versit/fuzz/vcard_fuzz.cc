// libFuzzer target for the vCard reader and the field mapping: any bytes, no crash, no leak,
// and the one-pass readers agree with the reader that keeps every card.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "contact_fields.h"
#include "vcard_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  const bool single = versit::IsSingleCard(doc);
  if (single != versit::ParseSingleCard(doc).has_value()) std::abort();
  auto contact = versit::ReadContactFields(doc);
  auto group = versit::ReadGroupFields(doc);
  if ((contact != nullptr) != single || (group != nullptr) != single) std::abort();
  return 0;
}
