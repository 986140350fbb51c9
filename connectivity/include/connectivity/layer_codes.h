// The connectivity layer's own failure codes (the 0x8004xxxx family) and its fixed values:
// operation codes, command events and waits. The component translates these codes into its
// own; the layer never produces a code of the component's family on its own account (a
// phone may, and the layer then passes it on unchanged).
#pragma once

#include "platform/types.h"

namespace connectivity {

// --- Codes of the layer -----------------------------------------------------------------
// An argument the layer does not accept.
inline constexpr HRESULT CONN_E_INVALID_ARG = MakeHResult(0x80043002);
// The layer ran out of memory.
inline constexpr HRESULT CONN_E_OUT_OF_MEMORY = MakeHResult(0x80043003);
// The layer is busy with a synchronisation (QueryBusy's answer).
inline constexpr HRESULT CONN_E_BUSY = MakeHResult(0x80043214);
// The command was aborted.
inline constexpr HRESULT CONN_E_ABORTED = MakeHResult(0x80043406);
// A general failure of the layer.
inline constexpr HRESULT CONN_E_FAILED = MakeHResult(0x80043407);
// The phone went away, or the session or connection was given up.
inline constexpr HRESULT CONN_E_DISCONNECTED = MakeHResult(0x80043408);
// The subscriber is unknown (a bad cookie), or a command came without a subscriber.
inline constexpr HRESULT CONN_E_NOT_SUBSCRIBED = MakeHResult(0x8004340C);
// The phone did not answer within the command's time-out.
inline constexpr HRESULT CONN_E_TIMEOUT = MakeHResult(0x8004340F);
// An abort or answer was asked for while no command runs.
inline constexpr HRESULT CONN_E_NO_COMMAND = MakeHResult(0x80043410);
// The phone refused the request.
inline constexpr HRESULT CONN_E_REFUSED = MakeHResult(0x8004350C);
// Transport failures reported by the phone's side of the link. What the component makes of
// the first four depends on which package of a session failed and on the phone's level: a
// phone that fails the very first package cannot speak to us at all.
// The phone's side did not take the data in (a package or request it cannot accept).
inline constexpr HRESULT CONN_E_LINK_DATA_REFUSED = MakeHResult(0x8004350E);
// The medium under the link (cable, radio) went away during a transfer.
inline constexpr HRESULT CONN_E_LINK_MEDIUM_LOST = MakeHResult(0x8004350F);
// The phone's side does not speak the protocol version of the data it was sent.
inline constexpr HRESULT CONN_E_LINK_VERSION_MISMATCH = MakeHResult(0x80043511);
// The phone's side has no endpoint (service or folder) for the request.
inline constexpr HRESULT CONN_E_LINK_NO_ENDPOINT = MakeHResult(0x80043512);
// The link failed in transport, with no closer cause known.
inline constexpr HRESULT CONN_E_LINK_FAILED = MakeHResult(0x80043516);
// The phone's side refused the session it was offered.
inline constexpr HRESULT CONN_E_LINK_SESSION_REFUSED = MakeHResult(0x8004351E);
// The phone's side could not deliver the object it was asked for.
inline constexpr HRESULT CONN_E_LINK_OBJECT_UNAVAILABLE = MakeHResult(0x80043525);
// The phone has no such file or folder.
inline constexpr HRESULT CONN_E_NOT_FOUND = MakeHResult(0x80043513);
// A second command while one runs on the same session.
inline constexpr HRESULT CONN_E_COMMAND_RUNNING = MakeHResult(0x80043517);
// The phone's answer could not be read (truncated or malformed).
inline constexpr HRESULT CONN_E_BAD_ANSWER = MakeHResult(0x80043518);
// The device identifier is not known to the layer (no such phone attached).
inline constexpr HRESULT CONN_E_UNKNOWN_DEVICE = MakeHResult(0x8004351D);
// The phone has no such value, object or capability entry.
inline constexpr HRESULT CONN_E_NO_VALUE = MakeHResult(0x8004351F);
// The request names an operation or target the phone does not serve.
inline constexpr HRESULT CONN_E_NOT_SERVED = MakeHResult(0x80043519);
// A request object without the fields its command needs.
inline constexpr HRESULT CONN_E_BAD_REQUEST = MakeHResult(0x80044207);

// --- Operation codes that travel with commands -------------------------------------------
inline constexpr DWORD kOpSendPackage = 0x120;
inline constexpr DWORD kOpReceivePackage = 0x130;
inline constexpr DWORD kOpPartialRead = 0x35;
inline constexpr DWORD kOpConmlNoAnswer = 0x22;
inline constexpr DWORD kOpConmlNoAnswer2 = 0x43;
inline constexpr DWORD kOpConmlCommand = 0x30;
inline constexpr DWORD kOpCapability = 0x33;
inline constexpr DWORD kOpFolderListing = 0x34;
inline constexpr DWORD kOpSessionProbe = 0x100;
inline constexpr DWORD kOpSessionHold = 0xF1;

// --- Command events (IQexClientNotify::OnCommandEvent) -----------------------------------
// The command completed; for a command with answer the data object is the answer.
inline constexpr DWORD kEventCompleted = 3;
// The command was aborted.
inline constexpr DWORD kEventAborted = 4;
// The command failed; the code says why.
inline constexpr DWORD kEventFailed = 6;
// A piece of a partial read (the data object is a stream of the piece), or its end.
inline constexpr DWORD kEventPiece = 7;
// The code of event 7 that ends a partial read (no data object).
inline constexpr HRESULT kCodeEndOfData = 0x202;

// --- Request object ----------------------------------------------------------------------
// The set-body value that turns the request object's body into its answer (see
// connectivity/conml_request.h).
inline constexpr LONG kBodyAnswerSelector = static_cast<LONG>(0xFFF00001u);

// How long a capability or model query (and a device open or end of session) waits for a
// phone in another process; a phone that stays silent that long is taken for gone.
inline constexpr DWORD kQueryTimeoutMs = 30000;
// The time-out of a session command given as 0.
inline constexpr DWORD kDefaultCommandTimeoutMs = 60000;
// The largest request body or answer the layer carries.
inline constexpr DWORD kMaxBodyBytes = 60u << 20;

// Commands whose completion carries no answer for the caller: a request body sent, a folder
// probe, a SyncML package sent, the session probe and hold.
constexpr bool CommandHasAnswer(DWORD operation) {
  return operation != kOpConmlNoAnswer && operation != kOpConmlNoAnswer2 &&
         operation != kOpSendPackage && operation != kOpSessionProbe &&
         operation != kOpSessionHold;
}

}  // namespace connectivity
