/*
 * Converts between UTF-8 and UTF-16, checking the whole input first because utfcpp's unchecked
 * converters do no validation of their own.
 */
#include "utf16.h"

#include <utf8.h>

namespace platform::registry {

bool IsWellFormedUtf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one right behind it: D83D DE00 passes and both units are
      // skipped, while D83D at the end of the text fails.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
  if (!IsWellFormedUtf16(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  utf8::unchecked::utf16to8(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  if (utf8::find_invalid(text.begin(), text.end()) != text.end()) return std::nullopt;
  std::u16string out;
  out.reserve(text.size());
  utf8::unchecked::utf8to16(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

}  // namespace platform::registry
