// EncodeMessage and DecodeMessage: XML through pugixml, WBXML as that XML through libwbxml2.
#include <utf8.h>

#include <algorithm>
#include <new>

#include "codec_internal.h"
#include "syncengine/syncml_errors.h"

namespace syncengine::syncml {

namespace detail {

bool TravelsAsText(std::span<const std::uint8_t> data) {
  // XML parsers turn CR LF and a lone CR into LF, and the WBXML converter turns every LF of
  // an item back into CR LF: only CR LF pairs come through both unchanged.
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint8_t c = data[i];
    if (c == '\r') {
      // A CR passes only with an LF right behind it, and the extra step skips that LF so the
      // branch below, which refuses a bare one, does not see it: "a\r\nb" passes, "a\nb" and a CR
      // as the last byte do not.
      if (i + 1 >= data.size() || data[i + 1] != '\n') return false;
      ++i;
    } else if (c == '\n' || (c < 0x20 && c != '\t')) {
      return false;
    }
  }
  // "]]>" would end the CDATA section (and libwbxml2 writes its opaque data as one).
  static constexpr std::uint8_t kCdataEnd[] = {']', ']', '>'};
  if (std::search(data.begin(), data.end(), std::begin(kCdataEnd), std::end(kCdataEnd)) !=
      data.end()) {
    return false;
  }
  // The loop lets bytes of 0x80 and above through, so ill-formed UTF-8 is caught here. Empty data
  // passes every test and counts as text.
  return utf8::find_invalid(data.begin(), data.end()) == data.end();
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Sizes are compared first because std::equal takes just the start of b and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace detail

bool TravelsAsText(std::span<const std::uint8_t> data) { return detail::TravelsAsText(data); }

const char* VerDtdOf(Version version) {
  switch (version) {
    case Version::k10: return "1.0";
    case Version::k11: return "1.1";
    case Version::k12: return "1.2";
  }
  return "";
}

const char* VerProtoOf(Version version) {
  switch (version) {
    case Version::k10: return "SyncML/1.0";
    case Version::k11: return "SyncML/1.1";
    case Version::k12: return "SyncML/1.2";
  }
  return "";
}

const char* ContentTypeOf(Encoding encoding) {
  return encoding == Encoding::kXml ? kXmlContentType : kWbxmlContentType;
}

bool EncodingOfContentType(std::string_view contentType, Encoding& encoding) {
  // Without a ";" find gives npos and substr keeps the whole text. "application/vnd.syncml+xml ;
  // charset=utf-8" leaves a blank at the end, which the loop trims; a leading blank stays and
  // matches nothing. On false, encoding keeps its old value.
  std::string_view base = contentType.substr(0, contentType.find(';'));
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
  if (detail::EqualsNoCase(base, kXmlContentType)) {
    encoding = Encoding::kXml;
    return true;
  }
  if (detail::EqualsNoCase(base, kWbxmlContentType)) {
    encoding = Encoding::kWbxml;
    return true;
  }
  return false;
}

HRESULT EncodeMessage(const Message& message, Encoding encoding, std::vector<std::uint8_t>& out) {
  out.clear();
  try {
    std::string xml;
    // Both encodings start from this XML text, so a failure here ends either one before out gets a
    // byte.
    HRESULT hr = detail::WriteXml(message, xml);
    if (FAILED(hr)) return hr;
    if (encoding == Encoding::kWbxml) return detail::XmlToWbxml(xml, message.header.version, out);
    out.assign(xml.begin(), xml.end());
    return S_OK;
  } catch (const std::bad_alloc&) {
    out.clear();
    return E_OUTOFMEMORY;
  }
}

HRESULT DecodeMessage(std::span<const std::uint8_t> bytes, Encoding encoding, Message& out) {
  // Reset ahead of the size check, so an early return hands back a default Message; ReadXml leaves
  // out untouched when it fails.
  out = Message{};
  if (bytes.size() > kMaxDecodedMessageSize) return SYNCML_E_TOO_LARGE;
  try {
    if (encoding == Encoding::kXml) return detail::ReadXml(bytes, out);
    std::string xml;
    detail::OpaqueBytes opaques;
    HRESULT hr = detail::WbxmlToXml(bytes, xml, &opaques);
    if (FAILED(hr)) return hr;
    // opaques maps the placeholder texts in xml to the binary bytes they stand for; without it
    // those items would arrive holding the placeholders.
    return detail::ReadXml(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(xml.data()),
                                      xml.size()),
        out, &opaques);
  } catch (const std::bad_alloc&) {
    out = Message{};
    return E_OUTOFMEMORY;
  }
}

}  // namespace syncengine::syncml
