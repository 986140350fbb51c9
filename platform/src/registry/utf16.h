// UTF-8 <-> UTF-16 for the registry files and scripts. Private to the registry until the
// layer's shared text helpers take its place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::registry {

// Null when `text` holds an unpaired surrogate.
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
// Null when `text` is not well-formed UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// True when every surrogate in `text` is part of a pair.
bool IsWellFormedUtf16(std::u16string_view text);

}  // namespace platform::registry
