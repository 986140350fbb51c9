// Texts from outside (the phone, a client, a profile) placed as element content into XML that
// the component writes itself from fixed templates.
#pragma once

#include <string>
#include <string_view>

namespace orbpim {

// Appends `text` to `out` with the four markup characters (&, <, > and ") written as entity
// references; every other character, byte or code unit is copied as it is. Works for 8-bit
// and UTF-16 texts alike. Throws std::bad_alloc.
template <class CharT>
void AppendXmlEscaped(std::basic_string<CharT>* out, std::basic_string_view<CharT> text) {
  for (CharT c : text) {
    switch (c) {
      case CharT('"'):
        for (char e : std::string_view("&quot;")) out->push_back(CharT(e));
        break;
      case CharT('&'):
        for (char e : std::string_view("&amp;")) out->push_back(CharT(e));
        break;
      case CharT('<'):
        for (char e : std::string_view("&lt;")) out->push_back(CharT(e));
        break;
      case CharT('>'):
        for (char e : std::string_view("&gt;")) out->push_back(CharT(e));
        break;
      default:
        out->push_back(c);
    }
  }
}

template <class CharT>
std::basic_string<CharT> XmlEscaped(std::basic_string_view<CharT> text) {
  std::basic_string<CharT> out;
  AppendXmlEscaped(&out, text);
  return out;
}

}  // namespace orbpim
