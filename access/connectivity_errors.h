// The one place where a code of the connectivity layer (the 0x8004xxxx family,
// connectivity/layer_codes.h) becomes a code of the component (orbpim/result_codes.h).
//
// A few layer codes mean different things depending on the command they came with and on
// where the session stands: whether the failing SyncML package was the first one sent or
// received since the last Connect, and whether the phone is an older one (device level 1).
// The caller takes that snapshot under its own lock and passes it in, so the translation
// itself is a pure function.
#pragma once

#include "platform/types.h"

namespace orbpim {

// Operation codes that select translation rows (the command's own operation code is passed;
// these are the ones the table tests for).
inline constexpr DWORD kOpConnecting = 0;          // a device open or Connect
inline constexpr DWORD kOpAbort = 0xFF;            // AbortSessionCommand
inline constexpr DWORD kOpConmlOwnRow = 0x41;      // a ConML operation with its own row

// Where the session stands when the failure is translated.
struct TransportCounters {
  DWORD sentCount = 0;      // SyncML packages sent since the last Connect
  DWORD receivedCount = 0;  // SyncML packages received and ConML requests made since then
  bool levelOne = false;    // the phone's device level is 1
};

// S_OK for any success (a code that is not negative); the translation of a layer code; a
// code of the component's own family (0x80100000..0x80800000) unchanged; any other failure
// ORB_E_UNEXPECTED (0x80100010). Never fails, never blocks.
HRESULT TranslateConnectivityError(HRESULT code, DWORD operation,
                                   const TransportCounters& counters) noexcept;

}  // namespace orbpim
