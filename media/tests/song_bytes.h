// Small builders of hand-made file bytes for the song parser tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/types.h"

namespace orbpim::song_bytes {

using Bytes = std::vector<BYTE>;

inline Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Be32(std::uint32_t n) { return {BYTE(n >> 24), BYTE(n >> 16), BYTE(n >> 8), BYTE(n)}; }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace orbpim::song_bytes
