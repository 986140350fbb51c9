// UTF-8 / UTF-16 text basics. The conversions never fail on bad input: an invalid UTF-8
// sequence or an unpaired surrogate becomes U+FFFD. They throw only std::bad_alloc.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Strict forms, for stored data that must come back exactly as written: nullopt when the
// UTF-8 is not well-formed or the UTF-16 holds an unpaired surrogate.
std::optional<std::u16string> TryUtf8ToUtf16(std::string_view utf8);
std::optional<std::string> TryUtf16ToUtf8(std::u16string_view utf16);
// True when every surrogate in `text` is part of a pair.
bool IsWellFormedUtf16(std::u16string_view text);

// Characters before the terminating NUL; 0 for null.
std::size_t Utf16Length(const char16_t* text);
// A view of a NUL-terminated text; empty for null (a std::u16string_view of null is not).
inline std::u16string_view ViewOf(const char16_t* text) { return {text, Utf16Length(text)}; }

// Compares code unit by code unit with 'A'-'Z' folded to 'a'-'z' (no other folding):
// < 0, 0 or > 0.
int AsciiCompareNoCase(std::u16string_view a, std::u16string_view b);
bool AsciiEqualsNoCase(std::u16string_view a, std::u16string_view b);

// Widens ASCII text; a byte above 0x7F becomes U+FFFD.
std::u16string FromAscii(std::string_view ascii);

}  // namespace platform
