/*
 * Translates failure codes of the connectivity layer into the component's own results. Most codes
 * map to one fixed result; four also depend on the operation and the transport counters, and each
 * of those has a helper here. The helpers keep no state, so the answer follows from the arguments
 * alone.
 */
#include "access/connectivity_errors.h"

#include "connectivity/layer_codes.h"
#include "orbpim/result_codes.h"

namespace orbpim {

namespace {

using connectivity::kOpReceivePackage;
using connectivity::kOpSendPackage;

bool IsSend(DWORD op) { return op == kOpSendPackage; }
bool IsReceive(DWORD op) { return op == kOpReceivePackage; }
bool IsPackage(DWORD op) { return IsSend(op) || IsReceive(op); }

// Failures of the link during a SyncML exchange. The first package of a session tells an
// older phone that cannot speak to us at all apart from a transport fault later on, which is
// why these rows look at the counters.
HRESULT DataRefused(DWORD op, const TransportCounters& c) {
  // The sent count decides for receives too. On a level-one phone, a failed receive after one sent
  // package gives the first-package result; after two it gives ORB_E_UNEXPECTED.
  if (IsPackage(op) && c.levelOne) {
    return c.sentCount == 1 ? ORB_E_FIRST_PACKAGE_LEVEL1 : ORB_E_UNEXPECTED;
  }
  return ORB_E_UNMAPPED_RESULT;
}

// The level condition flips with the direction: a first send is special on a level-one phone, a
// first receive on any other. A level-one phone failing its first receive therefore gets
// ORB_E_UNEXPECTED.
HRESULT VersionMismatch(DWORD op, const TransportCounters& c) {
  if (IsSend(op)) {
    return c.sentCount == 1 && c.levelOne ? ORB_E_FIRST_PACKAGE_LEVEL1 : ORB_E_UNEXPECTED;
  }
  if (IsReceive(op)) {
    return c.receivedCount == 1 && !c.levelOne ? ORB_E_FIRST_PACKAGE : ORB_E_UNEXPECTED;
  }
  return ORB_E_UNMAPPED_RESULT;
}

HRESULT NoEndpoint(DWORD op, const TransportCounters& c) {
  // This test must precede the next one, which would also match and hide the first-package result.
  // A level-one send gives ORB_E_UNEXPECTED even when it is the first.
  if (IsReceive(op) && c.receivedCount == 1 && c.levelOne) return ORB_E_FIRST_PACKAGE_LEVEL1;
  if (IsPackage(op) && c.levelOne) return ORB_E_UNEXPECTED;
  if (op == kOpConmlOwnRow) return ORB_E_FOLDER_NOT_FOUND;
  return ORB_E_UNMAPPED_RESULT;
}

// Only phones that are not level one get a specific answer. For them a send with count 1 gives
// ORB_E_FIRST_PACKAGE and with count 2 ORB_E_UNEXPECTED, while a first receive stays unmapped.
HRESULT SessionRefused(DWORD op, const TransportCounters& c) {
  if (IsSend(op)) {
    if (c.sentCount == 1 && !c.levelOne) return ORB_E_FIRST_PACKAGE;
    if (c.sentCount > 1 && !c.levelOne) return ORB_E_UNEXPECTED;
    return ORB_E_UNMAPPED_RESULT;
  }
  if (IsReceive(op)) {
    return c.receivedCount > 1 && !c.levelOne ? ORB_E_UNEXPECTED : ORB_E_UNMAPPED_RESULT;
  }
  return ORB_E_UNMAPPED_RESULT;
}

}  // namespace

HRESULT TranslateConnectivityError(HRESULT code, DWORD op,
                                   const TransportCounters& c) noexcept {
  // Every success code collapses to S_OK, so S_FALSE does not reach the caller.
  if (code >= 0) return S_OK;
  // HRESULT is signed, while these labels exceed its positive range; the cast makes them
  // comparable.
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80043002: return ORB_E_INVALID_ARGUMENT;
    case 0x80043003: return ORB_E_OUT_OF_MEMORY;
    case 0x80043406: return ORB_E_CANCELLED;
    case 0x80043407: return ORB_E_UNEXPECTED;
    case 0x80043408: return ORB_E_NO_CONNECTION;
    case 0x8004340C: return ORB_E_UNEXPECTED;
    case 0x8004340F: return ORB_E_TIMEOUT;
    case 0x80043410: return ORB_E_NO_COMMAND_RUNNING;
    case 0x8004350C: return ORB_E_UNMAPPED_RESULT;
    case 0x8004350E: return DataRefused(op, c);
    case 0x8004350F: return ORB_E_TRANSPORT_MEDIUM_LOST;
    case 0x80043510:
    case 0x80043513:
    case 0x80043514:
    case 0x80043515: return ORB_E_UNMAPPED_RESULT;
    case 0x80043511: return VersionMismatch(op, c);
    case 0x80043512: return NoEndpoint(op, c);
    case 0x80043516: return ORB_E_TRANSPORT_FAILED;
    case 0x80043517:
    case 0x80043518:
    case 0x80043519:
    case 0x8004351A:
    case 0x8004351C:
    case 0x80043520:
    case 0x80043526: return ORB_E_UNMAPPED_RESULT;
    case 0x8004351B:
    case 0x80043524: return ORB_E_ALLOCATION;
    case 0x8004351D:
    case 0x8004351F:
    case 0x80043523: return ORB_E_DEVICE_NOT_SUPPORTED;
    case 0x8004351E: return SessionRefused(op, c);
    case 0x80043521:
    case 0x80043522: return ORB_E_TRANSPORT_FAILED;
    case 0x80043525: return ORB_E_TRANSPORT_OBJECT_UNAVAILABLE;
    case 0x80044207:
    case 0x80044208: return ORB_E_INVALID_ARGUMENT;
    default: break;
  }
  // Checked after the table, so a listed code keeps its row. The component's own codes pass
  // through unchanged, and anything else becomes ORB_E_UNEXPECTED.
  if (IsOwnFamily(code)) return code;
  return ORB_E_UNEXPECTED;
}

}  // namespace orbpim
