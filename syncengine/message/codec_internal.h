// The pieces behind EncodeMessage/DecodeMessage: the model to and from compact XML text
// (pugixml), XML text to and from WBXML (libwbxml2), base64 and MD5 (libcrypto).
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "syncengine/syncml_message.h"

namespace syncengine::syncml::detail {

// Compact XML text of the message (UTF-8, with declaration). Codes as EncodeMessage.
HRESULT WriteXml(const Message& message, std::string& xml);
// Item data a WBXML message carried as opaque bytes, by the placeholder text that stood in
// for them on the way through XML.
using OpaqueBytes = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// Reads XML text. Codes as DecodeMessage; `out` is untouched on failure. A Data whose text
// is a key of `opaques` holds that key's bytes.
HRESULT ReadXml(std::span<const std::uint8_t> xml, Message& out,
                const OpaqueBytes* opaques = nullptr);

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
// `opaques` receives the Data opaques that are not text, each replaced in `xml` by its
// placeholder text.
HRESULT WbxmlToXml(std::span<const std::uint8_t> wbxml, std::string& xml, OpaqueBytes* opaques);
// An OPAQUE of a Data element whose bytes the XML form would not carry unchanged: where its
// token, length and bytes lie in the WBXML message.
struct OpaqueData {
  std::size_t token = 0;   // the OPAQUE token
  std::size_t span = 0;    // token, length and bytes
  std::size_t offset = 0;  // the bytes
  std::size_t length = 0;
};

// S_OK when `wbxml` follows the generic WBXML grammar under a SyncML public id (see
// wbxml_check.cc); SYNCML_E_TRUNCATED when it ends inside the document, else
// SYNCML_E_MALFORMED. Reads nothing outside the span. With `opaques`, lists the Data
// opaques that are not text (embedded DevInf documents aside), in order.
HRESULT CheckWbxmlGrammar(std::span<const std::uint8_t> wbxml,
                          std::vector<OpaqueData>* opaques = nullptr);

// True when both representations carry `data` unchanged as text (see syncml_message.h).
bool TravelsAsText(std::span<const std::uint8_t> data);

std::string Base64Encode(std::span<const std::uint8_t> data);
// False for text that is not base64 (line breaks and blanks between groups are allowed).
bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out);
// The 16-byte MD5 digest.
std::vector<std::uint8_t> Md5(std::span<const std::uint8_t> data);

}  // namespace syncengine::syncml::detail
