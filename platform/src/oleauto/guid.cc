// GUID text forms: exactly "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", nothing before or after.
#include "platform/guid.h"

#include <cstring>

namespace {

// Converts GUIDs to and from their braced text, in char16_t and in char. Format and Parse are
// templates over the character type and share the position tables, so Parse accepts what Format
// writes. Between struct and text stands a 16-byte array in text order, which ToTextOrder fills
// and Parse takes apart with shifts, so the host's byte order has no effect. Bad text gives
// CO_E_CLASSSTRING from the exported functions and nullopt from the platform helpers.
constexpr std::size_t kTextLength = 38;
constexpr char kDigits[] = "0123456789ABCDEF";

// Where each of the 16 bytes of the GUID, in text order, starts in the text.
constexpr int kByteAt[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
// With the braces at 0 and 37 these fill the gaps between the digit pairs: 32 + 4 + 2 = 38.
constexpr int kDashAt[4] = {9, 14, 19, 24};

template <class Char>
int HexValue(Char c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  // Negative, so that Parse can tell it from the digit values 0 to 15.
  return -1;
}

// The GUID's bytes in text order: Data1..Data3 most significant byte first, then Data4.
void ToTextOrder(const GUID& g, std::uint8_t out[16]) {
  // Shifts by 24, 16, 8 and 0: 0x00020424 gives the bytes 00 02 04 24.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(g.Data1 >> (24 - 8 * i));
  out[4] = static_cast<std::uint8_t>(g.Data2 >> 8);
  out[5] = static_cast<std::uint8_t>(g.Data2);
  out[6] = static_cast<std::uint8_t>(g.Data3 >> 8);
  out[7] = static_cast<std::uint8_t>(g.Data3);
  // Data4 is a byte array already in text order, so it needs no shifting.
  std::memcpy(out + 8, g.Data4, 8);
}

template <class Char>
void Format(const GUID& g, Char* out) {
  std::uint8_t bytes[16];
  ToTextOrder(g, bytes);
  out[0] = '{';
  for (int at : kDashAt) out[at] = '-';
  out[37] = '}';
  for (int i = 0; i < 16; ++i) {
    // High half first: 0xC4 is written as "C", then "4".
    out[kByteAt[i]] = static_cast<Char>(kDigits[bytes[i] >> 4]);
    out[kByteAt[i] + 1] = static_cast<Char>(kDigits[bytes[i] & 0xF]);
  }
}

template <class Char>
std::optional<GUID> Parse(std::basic_string_view<Char> text) {
  // The size is tested first, since the fixed indexes here and below rely on 38 characters.
  if (text.size() != kTextLength || text[0] != '{' || text[37] != '}') return std::nullopt;
  for (int at : kDashAt)
    if (text[at] != '-') return std::nullopt;
  std::uint8_t b[16];
  for (int i = 0; i < 16; ++i) {
    int hi = HexValue(text[kByteAt[i]]), lo = HexValue(text[kByteAt[i] + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  GUID g{};
  // Widened before the shift: a plain byte would be promoted to signed int, which cannot hold 0x80
  // << 24.
  g.Data1 = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  g.Data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(g.Data4, b + 8, 8);
  return g;
}

HRESULT ParseInto(LPCOLESTR text, GUID* out) {
  if (!out) return E_INVALIDARG;
  if (!text) return CO_E_CLASSSTRING;
  // Reads at most one character past the 38 that a GUID takes, so an unterminated buffer
  // of exactly that size is not overrun further.
  std::size_t n = 0;
  while (n <= kTextLength && text[n] != 0) ++n;
  // Longer text stops the count at 39, so Parse rejects it by its size, just as it does shorter
  // text.
  auto g = Parse(std::u16string_view(text, n));
  // On failure *out keeps its old value.
  if (!g) return CO_E_CLASSSTRING;
  *out = *g;
  return S_OK;
}

}  // namespace

ORB_API int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax) {
  // Needs room for 39 characters, the NUL included, and returns that count; 0 means nothing was
  // written.
  if (!buffer || cchMax < static_cast<int>(kTextLength + 1)) return 0;
  Format(guid, buffer);
  buffer[kTextLength] = 0;
  return static_cast<int>(kTextLength + 1);
}

ORB_API HRESULT CLSIDFromString(LPCOLESTR text, CLSID* pclsid) { return ParseInto(text, pclsid); }

ORB_API HRESULT IIDFromString(LPCOLESTR text, IID* piid) { return ParseInto(text, piid); }

namespace platform {

std::u16string GuidToString(REFGUID guid) {
  // Sized beforehand, because Format writes by index and does not append.
  std::u16string s(kTextLength, u'\0');
  Format(guid, s.data());
  return s;
}

std::string GuidToUtf8(REFGUID guid) {
  std::string s(kTextLength, '\0');
  Format(guid, s.data());
  return s;
}

std::optional<GUID> GuidFromString(std::u16string_view text) { return Parse(text); }

std::optional<GUID> GuidFromUtf8(std::string_view text) { return Parse(text); }

}  // namespace platform
