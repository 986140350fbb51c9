// Failure codes of the engine's SyncML message layer (encoder, decoder, notification
// package). They lie in the engine's own block 0x80046000..0x800460FF (severity error,
// FACILITY_ITF), apart from the connectivity layer's 0x80043xxx/0x80044xxx codes and from
// the component's family 0x80100000..0x80800000, so a run that ends with one of them says
// plainly that the peer's message (or our own encoding) was at fault.
//
// A decoder that returns any of these has built nothing: the caller gets no part of the
// message, so nothing of it can be applied.
#pragma once

#include "platform/types.h"

// The message is not well-formed XML or WBXML (a bad token, a bad character, a mismatched
// end tag, an unknown WBXML code page or public id).
inline constexpr HRESULT SYNCML_E_MALFORMED = MakeHResult(0x80046001);
// The message ends before its document does (an open element or token at the end).
inline constexpr HRESULT SYNCML_E_TRUNCATED = MakeHResult(0x80046002);
// Well-formed but not SyncML as we speak it: a required element is missing, an element is
// where it may not be or out of its order (SyncBody before SyncHdr, a command after Final,
// a command without CmdID first), or an element occurs more often than it may.
inline constexpr HRESULT SYNCML_E_STRUCTURE = MakeHResult(0x80046003);
// A number (CmdID, MsgID, MsgRef, CmdRef, status or alert code, sizes, NumberOfChanges)
// is not a decimal number in its range, or a b64 item is not base64.
inline constexpr HRESULT SYNCML_E_BAD_VALUE = MakeHResult(0x80046004);
// VerDTD/VerProto or the root namespace name no SyncML version we speak (1.0, 1.1, 1.2),
// or they disagree with each other.
inline constexpr HRESULT SYNCML_E_VERSION = MakeHResult(0x80046005);
// The content type is neither "application/vnd.syncml+xml" nor
// "application/vnd.syncml+wbxml" (nor a notification package where one is expected).
inline constexpr HRESULT SYNCML_E_CONTENT_TYPE = MakeHResult(0x80046006);
// The message is larger than the decoder takes (kMaxDecodedMessageSize).
inline constexpr HRESULT SYNCML_E_TOO_LARGE = MakeHResult(0x80046007);
// The encoder was asked for something the message's SyncML version does not have (Move,
// SourceParent/TargetParent before 1.2; NumberOfChanges, MaxObjSize before 1.1) or for a
// command it does not write.
inline constexpr HRESULT SYNCML_E_NOT_IN_VERSION = MakeHResult(0x80046008);
// The WBXML library refused a conversion for a reason other than the input's form.
inline constexpr HRESULT SYNCML_E_WBXML = MakeHResult(0x80046009);
// A server-alerted notification package is malformed (short, a length past its end, a
// version other than 1.2) or its digest does not match.
inline constexpr HRESULT SYNCML_E_NOTIFICATION = MakeHResult(0x8004600A);
inline constexpr HRESULT SYNCML_E_NOTIFICATION_DIGEST = MakeHResult(0x8004600B);
// A peer's message that breaks the session's order: another SessionID, a MsgID that is not
// the next one, a status for a command we did not send, a command the session's state does
// not allow (a Sync before the Alert, a Map to a client), a chunked item not continued, or
// a package without the Alert of our store. Nothing of the message is applied.
inline constexpr HRESULT SYNCML_E_OUT_OF_ORDER = MakeHResult(0x8004600C);
// The peer refused our header or our Alert (a failing status: authentication demanded, the
// store unknown, a server error), so the session cannot go on.
inline constexpr HRESULT SYNCML_E_PEER_REFUSED = MakeHResult(0x8004600D);

// True for the codes of this block.
constexpr bool IsSyncMLMessageFailure(HRESULT hr) {
  return (static_cast<std::uint32_t>(hr) & 0xFFFFFF00u) == 0x80046000u;
}
