// XML text to WBXML and back through libwbxml2's converters, which own the SyncML, MetInf
// and DevInf code pages, the embedded DevInf document and the opaque item data.
#include <wbxml/wbxml.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "codec_internal.h"
#include "syncengine/syncml_errors.h"

namespace syncengine::syncml::detail {

namespace {

struct Xml2WbxmlDeleter {
  void operator()(WBXMLConvXML2WBXML* c) const { wbxml_conv_xml2wbxml_destroy(c); }
};
struct Wbxml2XmlDeleter {
  void operator()(WBXMLConvWBXML2XML* c) const { wbxml_conv_wbxml2xml_destroy(c); }
};
// The converters' output comes from the C heap.
struct FreeDeleter {
  void operator()(WB_UTINY* p) const { std::free(p); }
};

// One place for the library's codes: what the input did wrong, or the library's own fault.
HRESULT FromWbxmlError(WBXMLError error) {
  switch (error) {
    case WBXML_OK:
      return S_OK;
    case WBXML_ERROR_NOT_ENOUGH_MEMORY:
      return E_OUTOFMEMORY;
    case WBXML_ERROR_END_OF_BUFFER:
    case WBXML_ERROR_EMPTY_WBXML:
      return SYNCML_E_TRUNCATED;
    case WBXML_ERROR_BAD_PARAMETER:
    case WBXML_ERROR_INTERNAL:
    case WBXML_ERROR_LANG_TABLE_UNDEFINED:
    case WBXML_ERROR_CHARSET_CONV_INIT:
    case WBXML_ERROR_CHARSET_CONV:
    case WBXML_ERROR_ENCODER_APPEND_DATA:
    case WBXML_ERROR_STRTBL_DISABLED:
      return SYNCML_E_WBXML;
    default:
      return SYNCML_E_MALFORMED;
  }
}

// A Data's opaque bytes that are not text would reach the XML form as they are (libwbxml2
// writes them into a CDATA section), where NUL, control bytes or "]]>" break the document:
// each is set aside and a placeholder text travels in its place. The placeholders' prefix
// occurs nowhere in the message, so no text of the peer's can pass for one.
std::vector<std::uint8_t> SetOpaquesAside(std::span<const std::uint8_t> wbxml,
                                          const std::vector<OpaqueData>& binary,
                                          OpaqueBytes& opaques) {
  std::string prefix = "orbopaque";
  for (unsigned n = 0;; ++n) {
    const std::string candidate = prefix + std::to_string(n) + "x";
    if (std::search(wbxml.begin(), wbxml.end(), candidate.begin(), candidate.end()) == wbxml.end()) {
      prefix = candidate;
      break;
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(wbxml.size());
  std::size_t at = 0;
  for (const OpaqueData& o : binary) {
    out.insert(out.end(), wbxml.begin() + static_cast<std::ptrdiff_t>(at),
               wbxml.begin() + static_cast<std::ptrdiff_t>(o.token));
    const std::string key = prefix + std::to_string(opaques.size());
    out.push_back(0xC3);  // OPAQUE
    out.push_back(static_cast<std::uint8_t>(key.size()));  // short enough for one byte
    out.insert(out.end(), key.begin(), key.end());
    const auto bytes = wbxml.subspan(o.offset, o.length);
    opaques.emplace(key, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    at = o.token + o.span;
  }
  out.insert(out.end(), wbxml.begin() + static_cast<std::ptrdiff_t>(at), wbxml.end());
  return out;
}

WBXMLError Convert(std::string_view xml, Version version, bool stringTable,
                   std::vector<std::uint8_t>& wbxml) {
  WBXMLConvXML2WBXML* raw = nullptr;
  if (wbxml_conv_xml2wbxml_create(&raw) != WBXML_OK) return WBXML_ERROR_NOT_ENOUGH_MEMORY;
  std::unique_ptr<WBXMLConvXML2WBXML, Xml2WbxmlDeleter> conv(raw);
  wbxml_conv_xml2wbxml_set_version(conv.get(),
                                   version == Version::k10 ? WBXML_VERSION_11 : WBXML_VERSION_12);
  // Texts are written compact, so any blank in them is meant.
  wbxml_conv_xml2wbxml_enable_preserve_whitespaces(conv.get());
  // libwbxml2 builds its string table by walking a linked list by index for every text, which
  // grows with the square of the texts in a message (a status message of a slow sync holds
  // thousands). Inline texts cost a few bytes more and nothing else: every reader takes both.
  if (!stringTable) wbxml_conv_xml2wbxml_disable_string_table(conv.get());
  std::string input(xml);  // the converter wants a mutable buffer
  WB_UTINY* out = nullptr;
  WB_ULONG outLength = 0;
  WBXMLError error = wbxml_conv_xml2wbxml_run(conv.get(), reinterpret_cast<WB_UTINY*>(input.data()),
                                              static_cast<WB_ULONG>(input.size()), &out, &outLength);
  std::unique_ptr<WB_UTINY, FreeDeleter> owned(out);
  if (error != WBXML_OK) return error;
  try {
    wbxml.assign(out, out + outLength);
  } catch (const std::bad_alloc&) {
    return WBXML_ERROR_NOT_ENOUGH_MEMORY;
  }
  return WBXML_OK;
}

}  // namespace

HRESULT XmlToWbxml(std::string_view xml, Version version, std::vector<std::uint8_t>& wbxml) {
  wbxml.clear();
  WBXMLError error = Convert(xml, version, /*stringTable=*/false, wbxml);
  // An element the version's code page lacks (a DevInf 1.1 document that carries the
  // properties of a CTCap, SupportHierarchicalSync) goes as a literal, whose name only a
  // string table can hold: those few messages get one.
  if (error == WBXML_ERROR_STRTBL_DISABLED) error = Convert(xml, version, /*stringTable=*/true, wbxml);
  if (error != WBXML_OK) {
    wbxml.clear();
    // Our own XML is well-formed: a refusal here is the library's.
    HRESULT hr = FromWbxmlError(error);
    return hr == E_OUTOFMEMORY ? hr : SYNCML_E_WBXML;
  }
  return S_OK;
}

HRESULT WbxmlToXml(std::span<const std::uint8_t> wbxml, std::string& xml, OpaqueBytes* opaques) {
  xml.clear();
  opaques->clear();
  if (wbxml.empty()) return SYNCML_E_TRUNCATED;
  // libwbxml2 is not safe on hostile input: only what passes the grammar reaches it.
  std::vector<OpaqueData> binary;
  if (HRESULT hr = CheckWbxmlGrammar(wbxml, &binary); FAILED(hr)) return hr;
  WBXMLConvWBXML2XML* raw = nullptr;
  if (wbxml_conv_wbxml2xml_create(&raw) != WBXML_OK) return E_OUTOFMEMORY;
  std::unique_ptr<WBXMLConvWBXML2XML, Wbxml2XmlDeleter> conv(raw);
  wbxml_conv_wbxml2xml_set_gen_type(conv.get(), WBXML_GEN_XML_COMPACT);
  wbxml_conv_wbxml2xml_set_charset(conv.get(), WBXML_CHARSET_UTF_8);
  wbxml_conv_wbxml2xml_enable_preserve_whitespaces(conv.get());

  std::vector<std::uint8_t> input = binary.empty()
                                        ? std::vector<std::uint8_t>(wbxml.begin(), wbxml.end())
                                        : SetOpaquesAside(wbxml, binary, *opaques);
  WB_UTINY* out = nullptr;
  WB_ULONG outLength = 0;
  WBXMLError error = wbxml_conv_wbxml2xml_run(conv.get(), input.data(),
                                              static_cast<WB_ULONG>(input.size()), &out, &outLength);
  std::unique_ptr<WB_UTINY, FreeDeleter> owned(out);
  if (error != WBXML_OK) return FromWbxmlError(error);
  try {
    xml.assign(reinterpret_cast<const char*>(out), outLength);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace syncengine::syncml::detail
