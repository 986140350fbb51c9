/*
 * Turns status words into numbers and raw bytes into a byte array or a heap block; running out of
 * memory is reported as its own code, or as std::bad_alloc by HeapCopy.
 */
#include "store/convert_data.h"

#include <cstring>
#include <new>
#include <span>

#include "orbpim/result_codes.h"

namespace orbpim {

DWORD HelpToConvertData::StatusNumber(std::u16string_view status) noexcept {
  if (status == u"read") return kStatusRead;
  if (status == u"sent") return kStatusSent;
  if (status == u"unread") return kStatusUnread;
  if (status == u"send") return kStatusSend;
  // The match is exact, case included; 0 means that the text names no status.
  return 0;
}

HRESULT HelpToConvertData::BytesToSafeArray(const BYTE* bytes, DWORD length,
                                            platform::SafeArrayPtr* out) noexcept {
  if (out == nullptr) return ORB_E_POINTER;
  // Cleared first, so a failure never leaves the caller's earlier array in place.
  out->reset();
  if (bytes == nullptr || length == 0) return ORB_E_UNEXPECTED;
  HRESULT hr = platform::MakeByteArray(std::span<const BYTE>(bytes, length), *out);
  if (hr == E_OUTOFMEMORY) return ORB_E_OUT_OF_MEMORY;
  if (FAILED(hr)) {
    out->reset();
    return ORB_E_UNEXPECTED;
  }
  return S_OK;
}

HeapBlock HeapCopy(SIZE_T length, const void* source) {
  HeapBlock block = platform::HeapBlockCopy(length, source);
  if (!block) throw std::bad_alloc();
  return block;
}

}  // namespace orbpim
