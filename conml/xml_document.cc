/*
 * Wraps a pugixml document: a load parses UTF-8 and accepts it only with exactly one root element,
 * and a selection runs an XPath query and hands the text back as UTF-16. Both work on the shared
 * Impl, which holds the tree and the offset of the last refusal. A refused load empties the tree,
 * so later selections find nothing rather than part of a broken document. A moved-from object has
 * no Impl; a load creates a new one, and the other methods check for it.
 */
#include "conml/xml_document.h"

#include <new>
#include <pugixml.hpp>
#include <utility>

#include "orbpim/result_codes.h"
#include "platform/text.h"

namespace orbpim {
namespace {

bool IsXmlSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// The result is a view into the caller's text, which must outlive it; text of nothing but white
// space gives an empty view.
std::u16string_view TrimXmlSpace(std::u16string_view text) {
  while (!text.empty() && IsXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The text and CDATA below `node`, in document order. Walks without recursion: phone
// documents may nest as deep as they like.
std::string DescendantText(const pugi::xml_node& top) {
  std::string out;
  pugi::xml_node node = top.first_child();
  while (node && node != top) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) out += node.value();
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != top && !node.next_sibling()) node = node.parent();
    // The climb above stops either at a node with a next sibling or back at `top`. Without the
    // check for `top` the walk would go on into the siblings of the selected node.
    if (node != top) node = node.next_sibling();
  }
  return out;
}

// The offset of `node` in the parsed text, or 0 when the parser did not keep it.
std::size_t OffsetOf(const pugi::xml_node& node) {
  // pugixml gives a negative offset when it has none. For an element it gives the position of the
  // name, one past the opening bracket.
  const std::ptrdiff_t offset = node.offset_debug();
  return offset < 0 ? 0 : static_cast<std::size_t>(offset);
}

}  // namespace

struct XmlDocument::Impl {
  pugi::xml_document doc;
  std::optional<std::size_t> errorOffset;
};

XmlDocument::XmlDocument() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying or moving the unique_ptr needs the complete Impl.
XmlDocument::~XmlDocument() = default;
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;

HRESULT XmlDocument::LoadUtf8(std::string_view utf8) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  impl_->errorOffset.reset();
  // The encoding is fixed to UTF-8, so the one named in the declaration has no effect. The default
  // options drop text made only of white space, which keeps line breaks around the root from
  // counting as stray text below. The buffer is copied, so `utf8` need not outlive the call.
  const pugi::xml_parse_result parsed = impl_->doc.load_buffer(
      utf8.data(), utf8.size(), pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
  if (parsed.status == pugi::status_out_of_memory) {
    impl_->doc.reset();
    return ORB_E_OUT_OF_MEMORY;
  }
  std::optional<std::size_t> error;
  if (!parsed) error = static_cast<std::size_t>(parsed.offset);
  // Parsed as a fragment so that text outside the root is kept and seen here: a document
  // has exactly one root element and no text beside it.
  int roots = 0;
  for (pugi::xml_node node = impl_->doc.first_child(); node && !error; node = node.next_sibling()) {
    const pugi::xml_node_type type = node.type();
    // `++roots` runs only for elements, because the type test comes first; comments and the like
    // are passed over.
    if (type == pugi::node_pcdata || type == pugi::node_cdata ||
        (type == pugi::node_element && ++roots > 1))
      error = OffsetOf(node);
  }
  // Fragment parsing does not report a missing root as an error, so it is caught here and placed
  // at the end of the input.
  if (!error && roots == 0) error = utf8.size();
  if (error) {
    impl_->doc.reset();
    impl_->errorOffset = error;
    return ORB_E_MALFORMED_ANSWER;
  }
  return S_OK;
}

std::optional<std::size_t> XmlDocument::ErrorOffset() const {
  return impl_ ? impl_->errorOffset : std::nullopt;
}

HRESULT XmlDocument::SelectText(std::u16string_view xpath, std::u16string* text) const {
  if (text == nullptr) return ORB_E_POINTER;
  if (!impl_) return S_FALSE;
  try {
    const std::string query = platform::Utf16ToUtf8(xpath);
    const pugi::xpath_node found = impl_->doc.select_node(query.c_str());
    // An attribute's value is returned as it stands; only text taken from nodes is trimmed.
    if (found.attribute()) {
      *text = platform::Utf8ToUtf16(found.attribute().value());
      return S_OK;
    }
    const pugi::xml_node node = found.node();
    if (!node) return S_FALSE;
    const bool isText = node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
    const std::u16string wide =
        platform::Utf8ToUtf16(isText ? std::string(node.value()) : DescendantText(node));
    *text = std::u16string(TrimXmlSpace(wide));
    return S_OK;
  } catch (const pugi::xpath_exception&) {
    // pugixml throws this for a query it can't parse and for one that does not select nodes.
    return E_INVALIDARG;
  } catch (const std::bad_alloc&) {
    return ORB_E_OUT_OF_MEMORY;
  }
}

}  // namespace orbpim
