// libFuzzer target for the vCard reader and the field mapping: any bytes, no crash, no leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contact_fields.h"
#include "vcard_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (auto card = versit::ParseSingleCard(doc)) {
    versit::ContactFields contact(*card);
    versit::GroupFields group(*card);
  }
  return 0;
}
