// XmlDocument: the component's one read-only XML document with XPath selection. Folder
// documents and the phone's folder listings are read through it, so the parser library
// behind it (pugixml) stays inside this file's implementation.
//
// Input is phone data: any bytes are parsed or refused, never trusted. Nothing is fetched
// or resolved: a document type declaration is skipped, external entities are never loaded
// and entities other than the five predefined ones and character references are left
// unexpanded. Whitespace-only text between elements is dropped.
//
// One object is used on one thread at a time; distinct objects share nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace orbpim {

class XmlDocument {
 public:
  XmlDocument();
  ~XmlDocument();
  XmlDocument(XmlDocument&&) noexcept;
  XmlDocument& operator=(XmlDocument&&) noexcept;

  // Parses `utf8` (any encoding declaration inside is ignored; the caller has checked the
  // text is UTF-8) in place of what the document held. S_OK; ORB_E_MALFORMED_ANSWER
  // (0x80500000) when the text is not a well-formed document with one root element (the
  // document is then empty and ErrorOffset tells where the parse stopped);
  // ORB_E_OUT_OF_MEMORY (0x80100015).
  HRESULT LoadUtf8(std::string_view utf8);

  // The byte offset in the text of the last LoadUtf8 at which the parse failed; nullopt
  // after a successful load or before any.
  std::optional<std::size_t> ErrorOffset() const;

  // The text of the first node that `xpath` selects, in document order: for an element all
  // its descendant text and CDATA joined, without leading and trailing whitespace; for an
  // attribute its value. S_OK with *text set; S_FALSE (and *text untouched) when the
  // expression selects nothing or the document is empty; E_INVALIDARG for an expression
  // that does not compile; ORB_E_OUT_OF_MEMORY. ORB_E_POINTER for a null `text`.
  HRESULT SelectText(std::u16string_view xpath, std::u16string* text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbpim
