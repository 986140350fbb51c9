// The pieces behind EncodeMessage/DecodeMessage: the model to and from compact XML text
// (pugixml), XML text to and from WBXML (libwbxml2), base64 and MD5 (libcrypto).
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "syncengine/syncml_message.h"

namespace syncengine::syncml::detail {

// Compact XML text of the message (UTF-8, with declaration). Codes as EncodeMessage.
HRESULT WriteXml(const Message& message, std::string& xml);
// Reads XML text. Codes as DecodeMessage; `out` is untouched on failure.
HRESULT ReadXml(std::span<const std::uint8_t> xml, Message& out);

// Collects what pugixml writes.
class StringSink final : public pugi::xml_writer {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(const void* data, size_t size) override {
    out_.append(static_cast<const char*>(data), size);
  }

 private:
  std::string& out_;
};

// ASCII case-insensitive equality (content types, namespace names).
bool EqualsNoCase(std::string_view a, std::string_view b);

// XML text of a SyncML message to WBXML and back, through libwbxml2. The SyncML version
// decides the WBXML version (1.1 for SyncML 1.0, else 1.2).
HRESULT XmlToWbxml(std::string_view xml, Version version, std::vector<std::uint8_t>& wbxml);
HRESULT WbxmlToXml(std::span<const std::uint8_t> wbxml, std::string& xml);
// S_OK when `wbxml` follows the generic WBXML grammar under a SyncML public id (see
// wbxml_check.cc); SYNCML_E_TRUNCATED when it ends inside the document, else
// SYNCML_E_MALFORMED. Reads nothing outside the span.
HRESULT CheckWbxmlGrammar(std::span<const std::uint8_t> wbxml);

// True when both representations carry `data` unchanged as text (see syncml_message.h).
bool TravelsAsText(std::span<const std::uint8_t> data);

std::string Base64Encode(std::span<const std::uint8_t> data);
// False for text that is not base64 (line breaks and blanks between groups are allowed).
bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out);
// The 16-byte MD5 digest.
std::vector<std::uint8_t> Md5(std::span<const std::uint8_t> data);

}  // namespace syncengine::syncml::detail
