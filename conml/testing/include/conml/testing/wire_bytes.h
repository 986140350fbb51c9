// Hand-built bytes for the tests of the ConML wire: little-endian integers and 8-bit texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace orbpim_test {

using Bytes = std::vector<BYTE>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Chars(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline Bytes U16(std::uint16_t v) { return {BYTE(v), BYTE(v >> 8)}; }
inline Bytes U32(std::uint32_t v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }
inline Bytes I32(std::int32_t v) { return U32(static_cast<std::uint32_t>(v)); }
// A u16-counted 8-bit text.
inline Bytes Text16(std::string_view text) {
  return Cat({U16(static_cast<std::uint16_t>(text.size())), Chars(text)});
}

}  // namespace orbpim_test
