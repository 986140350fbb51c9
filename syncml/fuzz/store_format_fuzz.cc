// Fuzz target of the store-format reader: any input must be read or refused without a crash;
// a format that is read renders as a well-formed document within its size limit, and survives
// a write and a second read unchanged.
//   store_format_fuzz syncml/fuzz/store_format_corpus
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <pugixml.hpp>

#include "orbpim/result_codes.h"
#include "syncml/store_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const BYTE> bytes(data, size);
  orbpim::StoreFormat format;
  if (FAILED(orbpim::DecodeStoreFormat(bytes, &format))) {
    std::string document = "untouched";
    if (orbpim::StoreFormatDocument(bytes, &document) == S_OK || document != "untouched")
      __builtin_trap();
    return 0;
  }

  std::string document;
  const HRESULT hr = orbpim::StoreFormatDocument(bytes, &document);
  if (hr == S_OK) {
    if (document.empty() || document.size() > orbpim::kStoreFormatDocumentMaxBytes)
      __builtin_trap();
    pugi::xml_document doc;
    if (!doc.load_buffer(document.data(), document.size())) __builtin_trap();
  } else if (hr == S_FALSE) {
    if (!format.formats.empty()) __builtin_trap();
  } else if (hr != orbpim::ORB_E_UNEXPECTED) {
    __builtin_trap();
  }

  orbpim::StoreFormat again;
  if (FAILED(orbpim::DecodeStoreFormat(orbpim::EncodeStoreFormat(format), &again)))
    __builtin_trap();
  if (!(again == format)) __builtin_trap();
  return 0;
}
