// GUID text forms: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex on output,
// either case on input).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

// Writes the braced text form with its terminating NUL into `buffer`; returns the count of
// characters written including the NUL (39), or 0 when `cchMax` is below 39.
ORB_API int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax);
// Parses the braced form. Returns S_OK, or CO_E_CLASSSTRING for anything else
// (null text included); *pclsid is left untouched on failure.
ORB_API HRESULT CLSIDFromString(LPCOLESTR text, CLSID* pclsid);
ORB_API HRESULT IIDFromString(LPCOLESTR text, IID* piid);

namespace platform {
std::u16string GuidToString(REFGUID guid);
std::string GuidToUtf8(REFGUID guid);
std::optional<GUID> GuidFromString(std::u16string_view text);
std::optional<GUID> GuidFromUtf8(std::string_view text);

// Builds a GUID from its braced text at compile time: constexpr GUID x = MakeGuid("{...}").
// Malformed text is a compile-time error when used in a constant expression.
consteval GUID MakeGuid(const char (&s)[39]) {
  auto hex = [](char c) -> unsigned {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    throw "bad hex digit in GUID";
  };
  if (s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' || s[37] != '}')
    throw "bad GUID layout";
  auto field = [&](int from, int n) -> std::uint64_t {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 4) | hex(s[from + i]);
    return v;
  };
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(field(1, 8));
  g.Data2 = static_cast<std::uint16_t>(field(10, 4));
  g.Data3 = static_cast<std::uint16_t>(field(15, 4));
  g.Data4[0] = static_cast<std::uint8_t>(field(20, 2));
  g.Data4[1] = static_cast<std::uint8_t>(field(22, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(field(25 + 2 * i, 2));
  return g;
}
}  // namespace platform
