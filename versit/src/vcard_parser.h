// The vCard reader: content lines into properties, values into UTF-16 texts.
//
// Reads vCard 2.1, 3.0 and 4.0: physical lines ended by CRLF, LF or CR; folded lines (a line
// that begins with a blank or tab continues the one before, without that first character);
// "group." prefixes; parameters "NAME=v1,v2" with quoted values, and the bare parameters of
// 2.1 ("HOME", "QUOTED-PRINTABLE"); QUOTED-PRINTABLE values with their soft line breaks (a
// line of the value ending in "=" goes on with the next physical line as it stands, so a blank
// at that line's start is text, not a fold); BASE64 values (checked, kept as text).
// Everything else about a value (charset, escapes, components) is left to the value helpers.
//
// All input is untrusted: every read is bounded by the document, and a document that is not
// well-formed gives nullopt. What the reader holds is a small multiple of the document: no
// object per physical line, parameter or component. Pure functions, thread-safe; they throw
// only std::bad_alloc.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace versit {

struct Property {
  std::string group;  // as written, without the dot; empty when none
  std::string name;   // upper case
  // The parameters as written, from the ';' before the first to the ':' that ends them, checked
  // well-formed. Kept as one text (a parameter may cost two bytes of the document); read them
  // with ParamValue and HasType.
  std::string params;
  // The value's bytes after unfolding and after QUOTED-PRINTABLE decoding; BASE64 values
  // without their white space.
  std::string value;
  bool base64 = false;

  // The first value of parameter `name` (upper case, matched ignoring ASCII case), quotes
  // removed, or empty. A bare 2.1 parameter is a TYPE value, or the ENCODING it names.
  std::string ParamValue(std::string_view name) const;
  // Whether a TYPE value (or a bare 2.1 parameter) equals `type`, ignoring ASCII case.
  bool HasType(std::string_view type) const;
};

struct Card {
  std::string version;  // "2.1", "3.0" or "4.0"
  std::vector<Property> properties;  // in document order, without BEGIN, END and VERSION
};

// Receives the properties of the outermost cards as they are read: the card's number (from 0)
// and the property, which the receiver may take. VERSION comes as a property too.
using PropertySink = std::function<void(std::size_t card, Property& property)>;

// Reads every vCard of the document, which must hold at least one and nothing else but white
// space, handing each property to `sink` as it goes; only one property is held at a time. The
// number of cards, or nullopt when the document is not well-formed (the sink may have been
// called for what came before the fault).
std::optional<std::size_t> ReadCards(std::string_view document, const PropertySink& sink);
// Whether the document holds exactly one well-formed vCard and nothing else.
bool IsSingleCard(std::string_view document);

// Every vCard of the document, as ReadCards reads them.
std::optional<std::vector<Card>> ParseCards(std::string_view document);
// The one vCard of a document that holds exactly one.
std::optional<Card> ParseSingleCard(std::string_view document);

// The property's value as UTF-16: converted from its CHARSET (or, without one, from UTF-8,
// falling back to Windows-1252 for bytes that are not UTF-8), escapes not yet resolved.
std::u16string DecodeValue(const Property& property);
// Resolves the escapes "\\", "\;", "\,", "\:" and "\n" / "\N" (a line feed); any other
// backslash stays as it is.
std::u16string Unescape(std::u16string_view text);
// The same, in place (the text never grows).
void UnescapeInPlace(std::u16string& text);
// The components of a structured value one at a time, split at every ';' that is not escaped;
// "" is one empty component. Views into the text, escapes not yet resolved.
class ComponentReader {
 public:
  explicit ComponentReader(std::u16string_view text) : rest_(text) {}
  // The next component as written; false when every one has been read.
  bool Next(std::u16string_view* component);
  // The components not read yet, as written with the ';' between them; empty when none is
  // left (or when the one left is empty: AtEnd tells them apart).
  std::u16string_view Rest() const { return rest_; }
  bool AtEnd() const { return done_; }

 private:
  std::u16string_view rest_;
  bool done_ = false;
};

// Splits at every ';' that is not escaped, then resolves the escapes of each component.
std::vector<std::u16string> SplitComponents(std::u16string_view text);

}  // namespace versit
