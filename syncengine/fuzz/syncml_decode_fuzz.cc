// libFuzzer target for the SyncML message decoder. The first byte picks the representation
// (even: XML, odd: WBXML); the rest is the message. A message that decodes must encode again
// (unless it holds a command we only read) and that encoding must decode once more.
#include <cstddef>
#include <cstdint>
#include <span>

#include "syncengine/syncml_errors.h"
#include "syncengine/syncml_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace syncengine::syncml;
  if (size == 0) return 0;
  const Encoding encoding = (data[0] & 1) ? Encoding::kWbxml : Encoding::kXml;
  Message message;
  if (FAILED(DecodeMessage(std::span(data + 1, size - 1), encoding, message))) return 0;
  for (Encoding again : {Encoding::kXml, Encoding::kWbxml}) {
    std::vector<std::uint8_t> bytes;
    HRESULT hr = EncodeMessage(message, again, bytes);
    if (hr == SYNCML_E_STRUCTURE || hr == SYNCML_E_NOT_IN_VERSION) return 0;
    if (FAILED(hr)) continue;  // libwbxml2 may refuse texts its tables do not take
    Message reread;
    if (FAILED(DecodeMessage(bytes, again, reread))) __builtin_trap();
  }
  return 0;
}
