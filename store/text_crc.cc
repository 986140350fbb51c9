/*
 * Computes a CRC-32 style checksum of UTF-16 text with a table in which two blocks of 32 entries
 * are exchanged. It starts at 0 and has no final inversion, so its values differ from those of an
 * ordinary CRC-32. The path and computer name hashes are both built on TextCrcFeed.
 */
#include "store/text_crc.h"

#include <string>
#include <utility>

#include "orbpim/result_codes.h"
#include "platform/text.h"

namespace orbpim {
namespace {

constexpr std::size_t kMaxComputerNameChars = 16;

constexpr std::array<DWORD, 256> MakeTable() {
  std::array<DWORD, 256> table{};
  for (DWORD i = 0; i < 256; ++i) {
    DWORD c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  // Done after the whole table is filled, as each swap needs both entries: 128 trades with 160, up
  // to 159 with 191.
  for (std::size_t i = 128; i < 160; ++i) std::swap(table[i], table[i + 32]);
  return table;
}

constexpr std::array<DWORD, 256> kTable = MakeTable();

constexpr DWORD FeedByte(DWORD crc, DWORD byte) { return (crc >> 8) ^ kTable[(byte ^ crc) & 0xFF]; }

}  // namespace

const std::array<DWORD, 256>& TextCrcTable() noexcept { return kTable; }

DWORD TextCrcFeed(DWORD crc, char16_t unit) noexcept {
  // The high byte goes first and is left out when zero, so u'a' feeds one byte and U+0100 feeds
  // two. As a result U+6162 and the text "ab" give the same value.
  if (unit > 0xFF) crc = FeedByte(crc, static_cast<DWORD>(unit) >> 8);
  return FeedByte(crc, static_cast<DWORD>(unit) & 0xFF);
}

DWORD TextCrc(std::u16string_view text) noexcept {
  if (!text.empty() && text.back() == u'\\') text.remove_suffix(1);
  DWORD crc = 0;
  for (char16_t unit : text) crc = TextCrcFeed(crc, unit);
  return crc;
}

// Both pointers are tested before their lengths are measured; a null `hash` is caught by the
// overload below.
HRESULT PathHash64(const char16_t* name, const char16_t* path, ULONGLONG* hash) noexcept {
  if (name == nullptr || path == nullptr) return ORB_E_POINTER;
  return PathHash64(platform::ViewOf(name), platform::ViewOf(path), hash);
}

HRESULT PathHash64(std::u16string_view name, std::u16string_view path, ULONGLONG* hash) noexcept {
  if (hash == nullptr) return ORB_E_POINTER;
  // Both texts are checked before `*hash` is written, so a failure leaves it as it was. The length
  // includes a final backslash.
  for (std::u16string_view text : {name, path}) {
    if (text.empty() || text.size() > kMaxHashedTextChars) return ORB_E_INVALID_ARGUMENT;
  }
  *hash = (static_cast<ULONGLONG>(TextCrc(path)) << 32) | TextCrc(name);
  return S_OK;
}

HRESULT ComputerNameHash(DWORD* value, ISessionPlatform& platform) noexcept {
  if (value == nullptr) return ORB_E_POINTER;
  std::u16string name;
  try {
    if (!platform.GetComputerName(&name)) name.clear();
  } catch (...) {
    // A platform call that throws counts as having no name, and nothing may leave this noexcept
    // function.
    name.clear();
  }
  std::u16string_view fed(name);
  if (fed.size() > kMaxComputerNameChars) fed = fed.substr(0, kMaxComputerNameChars);
  // The explicit length keeps the NUL as one unit. It still moves a nonzero start value on by one
  // byte.
  if (fed.empty()) fed = std::u16string_view(u"\0", 1);
  DWORD crc = *value;
  for (char16_t unit : fed) crc = TextCrcFeed(crc, unit);
  *value = crc;
  return S_OK;
}

}  // namespace orbpim
