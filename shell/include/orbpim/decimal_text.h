// Decimal numbers in texts that come from the phone or a client (uids, device values): read
// leniently and never overflowing.
#pragma once

#include <string_view>

#include "platform/types.h"

namespace orbpim {

// The signed decimal integer at the start of `text` (after spaces and tabs, with an optional
// sign), saturated at the 64-bit bounds; 0 when there are no digits.
inline LONGLONG ParseDecimalInt64(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  const ULONGLONG limit = negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
  ULONGLONG value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - u'0');
    if (value > (limit - digit) / 10) {
      value = limit;
      break;
    }
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<LONGLONG>(value);
  return value == 0x8000000000000000ull ? static_cast<LONGLONG>(-0x7FFFFFFFFFFFFFFFll - 1)
                                        : -static_cast<LONGLONG>(value);
}

}  // namespace orbpim
