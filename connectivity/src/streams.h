// Bytes in and out of the IStream objects that request bodies and answers travel in.
#pragma once

#include <span>
#include <vector>

#include "connectivity/layer_codes.h"
#include "platform/owners.h"

namespace connectivity {

// A new stream over a movable global block holding a copy of `bytes`, positioned at its
// start. CONN_E_OUT_OF_MEMORY when it cannot be made.
HRESULT MakeStream(std::span<const BYTE> bytes, platform::ComPtr<IStream>* out) noexcept;

// The whole content of the stream behind `object` (queried for IStream), read from its
// start; the stream's position is left at its end. CONN_E_INVALID_ARG when the object has no
// stream, cannot be read or holds more than kMaxBodyBytes.
HRESULT ReadWholeStream(IUnknown* object, std::vector<BYTE>* out) noexcept;

// The bytes of a body or answer VARIANT: VT_UNKNOWN with a stream, or VT_ARRAY | VT_UI1.
// VT_EMPTY gives no bytes. CONN_E_INVALID_ARG for anything else.
HRESULT ReadBodyVariant(const VARIANT& v, std::vector<BYTE>* out) noexcept;

}  // namespace connectivity
