// UTF-8 / UTF-16 conversion on utfcpp. Its checked functions throw on bad input, so invalid
// UTF-8 is first repaired with replace_invalid (one U+FFFD per bad sequence) and then
// converted unchecked; UTF-16 is decoded here, where an unpaired surrogate becomes U+FFFD.
#include "platform/text.h"

#include <utf8.h>

#include <iterator>

namespace platform {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool IsLead(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsTrail(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 has bytes: up to 3 bytes give one unit, 4 give two.
  out.reserve(utf8.size());
  if (utf8::find_invalid(utf8.begin(), utf8.end()) == utf8.end()) {
    utf8::unchecked::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(out));
    return out;
  }
  std::string repaired;
  // The repaired text can outgrow the input, as a single bad byte becomes the 3 bytes of U+FFFD.
  repaired.reserve(utf8.size() + 8);
  utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(repaired), kReplacement);
  utf8::unchecked::utf8to16(repaired.begin(), repaired.end(), std::back_inserter(out));
  return out;
}

bool IsWellFormedUtf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (IsLead(c)) {
      if (i + 1 >= text.size() || !IsTrail(text[i + 1])) return false;
      // Skips the trail just checked; otherwise the next round would take it for an unpaired one.
      ++i;
    } else if (IsTrail(c)) {
      return false;
    }
  }
  return true;
}

std::optional<std::u16string> TryUtf8ToUtf16(std::string_view utf8) {
  if (utf8::find_invalid(utf8.begin(), utf8.end()) != utf8.end()) return std::nullopt;
  std::u16string out;
  out.reserve(utf8.size());
  utf8::unchecked::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(out));
  return out;
}

std::optional<std::string> TryUtf16ToUtf8(std::u16string_view utf16) {
  if (!IsWellFormedUtf16(utf16)) return std::nullopt;
  // After the check above no replacement can happen, so the result converts back to the same text.
  return Utf16ToUtf8(utf16);
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  auto sink = std::back_inserter(out);
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (IsLead(c) && i + 1 < utf16.size() && IsTrail(utf16[i + 1])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment inside the expression
      // consumes the trail.
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (IsLead(c) || IsTrail(c)) {
      // The unchecked append would encode a lone surrogate as it is, which is invalid UTF-8.
      c = kReplacement;
    }
    sink = utf8::unchecked::append(c, sink);
  }
  return out;
}

std::size_t Utf16Length(const char16_t* text) {
  if (!text) return 0;
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

int AsciiCompareNoCase(std::u16string_view a, std::u16string_view b) {
  // Orders by code unit after folding A to Z only, so accented letters keep their case. When one
  // text is a prefix of the other the shorter comes first: "AB" against "abc" gives -1.
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = FoldAscii(a[i]), y = FoldAscii(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool AsciiEqualsNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && AsciiCompareNoCase(a, b) == 0;
}

std::u16string FromAscii(std::string_view ascii) {
  std::u16string out(ascii.size(), u'\0');
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    // char may be signed; without the cast, bytes from 0x80 up would be negative and pass as
    // ASCII.
    auto byte = static_cast<unsigned char>(ascii[i]);
    out[i] = byte < 0x80 ? static_cast<char16_t>(byte) : kReplacement;
  }
  return out;
}

}  // namespace platform
