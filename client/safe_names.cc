/*
 * Cleans a text as UTF-16 into one plain file name, and numbers names that repeat by looking up
 * their lower-cased form in a set.
 */
#include "safe_names.h"

#include <algorithm>

#include "platform/text.h"

namespace orbclient {
namespace {

// Counted in UTF-16 units: 80 of them take at most 240 bytes as UTF-8.
constexpr std::size_t kMaxNameLength = 80;

bool Refused(char16_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return true;  // control characters
  if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return true;          // line breaks, BOM
  switch (c) {
    case u'/': case u'\\': case u':': case u'*': case u'?': case u'"':
    case u'<': case u'>': case u'|':
      return true;
    default:
      return false;
  }
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

}  // namespace

std::string SafeFileName(std::string_view text, std::string_view fallback) {
  std::u16string wide;
  if (auto decoded = platform::TryUtf8ToUtf16(text)) {
    wide = std::move(*decoded);
  } else {
    for (unsigned char c : text) wide += c < 0x80 ? char16_t(c) : u'_';
  }
  std::u16string name;
  for (char16_t c : wide) name += Refused(c) ? u'_' : c;
  // Underscores go too, including those Refused just caused: "../a" becomes ".._a" and then "a",
  // while "///" leaves nothing and gives the fallback. The end is trimmed after the cut, which may
  // expose a dot or space.
  auto trimmed = [](char16_t c) { return c == u'.' || c == u' ' || c == u'_'; };
  while (!name.empty() && trimmed(name.front())) name.erase(name.begin());
  if (name.size() > kMaxNameLength) {
    name.resize(kMaxNameLength);
    if (name.back() >= 0xD800 && name.back() <= 0xDBFF) name.pop_back();  // half a pair
  }
  while (!name.empty() && trimmed(name.back())) name.pop_back();
  if (name.empty()) return std::string(fallback);
  return platform::Utf16ToUtf8(name);
}

std::string UniqueNames::Take(const std::string& stem, const std::string& extension) {
  std::string name = stem + extension;
  // A failed insert means the name is taken: a third "a.txt" finds "a (2).txt" used and gets "a
  // (3).txt".
  for (int n = 2; !taken_.insert(Lower(name)).second; ++n)
    name = stem + " (" + std::to_string(n) + ")" + extension;
  return name;
}

}  // namespace orbclient
