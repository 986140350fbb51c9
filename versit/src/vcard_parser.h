// The vCard reader: content lines into properties, values into UTF-16 texts.
//
// Reads vCard 2.1, 3.0 and 4.0: physical lines ended by CRLF, LF or CR; folded lines (a line
// that begins with a blank or tab continues the one before, without that first character);
// "group." prefixes; parameters "NAME=v1,v2" with quoted values, and the bare parameters of
// 2.1 ("HOME", "QUOTED-PRINTABLE"); QUOTED-PRINTABLE values with their soft line breaks (a
// value ending in "=" goes on in the next line); BASE64 values (checked, kept as text).
// Everything else about a value (charset, escapes, components) is left to the value helpers.
//
// All input is untrusted: every read is bounded by the document, and a document that is not
// well-formed gives nullopt. Pure functions, thread-safe; they throw only std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace versit {

struct Param {
  std::string name;                 // upper case
  std::vector<std::string> values;  // as written, quotes removed, split at commas
};

struct Property {
  std::string group;  // as written, without the dot; empty when none
  std::string name;   // upper case
  std::vector<Param> params;
  // The value's bytes after unfolding and after QUOTED-PRINTABLE decoding; BASE64 values
  // without their white space.
  std::string value;
  bool base64 = false;

  // The first value of parameter `name` (upper case), or empty.
  std::string_view ParamValue(std::string_view name) const;
  // Whether a TYPE value (or a bare 2.1 parameter) equals `type`, ignoring ASCII case.
  bool HasType(std::string_view type) const;
};

struct Card {
  std::string version;  // "2.1", "3.0" or "4.0"
  std::vector<Property> properties;  // in document order, without BEGIN, END and VERSION
};

// Every vCard of the document, which must hold at least one and nothing else but white space.
std::optional<std::vector<Card>> ParseCards(std::string_view document);
// The one vCard of a document that holds exactly one.
std::optional<Card> ParseSingleCard(std::string_view document);

// The property's value as UTF-16: converted from its CHARSET (or, without one, from UTF-8,
// falling back to Windows-1252 for bytes that are not UTF-8), escapes not yet resolved.
std::u16string DecodeValue(const Property& property);
// Resolves the escapes "\\", "\;", "\,", "\:" and "\n" / "\N" (a line feed); any other
// backslash stays as it is.
std::u16string Unescape(std::u16string_view text);
// Splits at every ';' that is not escaped, then resolves the escapes of each component.
std::vector<std::u16string> SplitComponents(std::u16string_view text);

}  // namespace versit
