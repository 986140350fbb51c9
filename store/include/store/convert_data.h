// HelpToConvertData: the conversions every data store object shares (message status words,
// byte arrays for clients), and HeapCopy, the process-heap block that crosses component
// boundaries. Stateless and thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "platform/heap.h"
#include "platform/owners.h"
#include "platform/types.h"

namespace orbpim {

// Message status numbers and their text forms.
inline constexpr DWORD kStatusSent = 2;
inline constexpr DWORD kStatusUnread = 4;
inline constexpr DWORD kStatusRead = 5;
inline constexpr DWORD kStatusSend = 7;

// Base of the data item, the cache layer and the media metadata. No data; its only virtual
// operation is the destructor.
class HelpToConvertData {
 public:
  virtual ~HelpToConvertData() = default;

  // "read" 5, "sent" 2, "unread" 4, "send" 7; any other text (compared exactly, letter case
  // included) 0.
  static DWORD StatusNumber(std::u16string_view status) noexcept;

  // A one-dimensional VT_UI1 array, lower bound 0, holding a copy of `length` bytes at
  // `bytes`; `*out` (reset first) owns it. S_OK; ORB_E_POINTER (0x80100012) for a null
  // `out`; ORB_E_UNEXPECTED (0x80100010) for null bytes or a length of 0, and when the copy
  // fails; ORB_E_OUT_OF_MEMORY (0x80100015) when the array cannot be created.
  static HRESULT BytesToSafeArray(const BYTE* bytes, DWORD length,
                                  platform::SafeArrayPtr* out) noexcept;
};

using platform::HeapBlock;

// A new process-heap block of `length` bytes holding a copy of `source`, or zero-filled
// when `source` is null. Throws std::bad_alloc when the heap has no room (a raised
// allocation failure that the operation's outer frame turns into ORB_E_UNEXPECTED).
HeapBlock HeapCopy(SIZE_T length, const void* source);

}  // namespace orbpim
