// TextCrc and the identifiers built from it: the 64-bit path hash that names media files and
// the computer-name hash that makes a store's context value specific to this computer.
// Stored identifiers depend on these exact values.
//
// The CRC is the reflected CRC-32 of polynomial 0xEDB88320, started from 0 and never
// inverted, over a table in which entries 128..159 and 160..191 are exchanged (entry i for
// 128 <= i < 160 holds the standard entry i + 32, entry i for 160 <= i < 192 the standard
// entry i - 32). A UTF-16 code unit above 0xFF feeds its high byte, then its low byte; any
// other unit feeds one byte. Pure functions, thread-safe.
#pragma once

#include <array>
#include <string_view>

#include "platform/types.h"
#include "runtime/session_platform.h"

namespace orbpim {

// The exchanged table (see above).
const std::array<DWORD, 256>& TextCrcTable() noexcept;

// Feeds one code unit into `crc`.
DWORD TextCrcFeed(DWORD crc, char16_t unit) noexcept;

// The CRC of `text`, without a backslash that ends it.
DWORD TextCrc(std::u16string_view text) noexcept;

// Longest text PathHash64 takes.
inline constexpr std::size_t kMaxHashedTextChars = 1000;

// The id of a file: TextCrc(name) in the low 32 bits, TextCrc(path) in the high ones.
// S_OK; ORB_E_POINTER (0x80100012) for a missing (null) text or a null `hash`;
// ORB_E_INVALID_ARGUMENT (0x80100013) for a text that is empty or longer than 1000
// characters. `*hash` is written only on success.
HRESULT PathHash64(const char16_t* name, const char16_t* path, ULONGLONG* hash) noexcept;
HRESULT PathHash64(std::u16string_view name, std::u16string_view path, ULONGLONG* hash) noexcept;

// Continues the CRC in `*value` over the computer name (at most its first 16 characters; a
// single U+0000 when the name cannot be read or is empty). S_OK; ORB_E_POINTER for a null
// `value`.
HRESULT ComputerNameHash(DWORD* value,
                         ISessionPlatform& platform = SystemSessionPlatform()) noexcept;

}  // namespace orbpim
