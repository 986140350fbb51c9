// ConnMLPackageNotify: the access handler's transport for ConML requests, used by the ConML
// sync session and the file system handler. A request object (connectivity/conml_request.h)
// goes to the phone as one session command; the caller blocks until the phone has answered,
// the command failed or the access handler is stopping.
//
// ConnMLTransferNotify: what the transport asks of the calling store while it waits. A
// store's command callbacks (ConnMLCmdNotify) offer it; a caller without callbacks passes
// null.
#pragma once

#include "platform/types.h"
#include "platform/unknown.h"

namespace orbpim {

// The phone folder ConML requests are addressed to (the `target` of SendRequest), for the
// sync session's commands and the file store's requests alike.
inline constexpr char16_t kConnMLRequestFolder[] = u"C:\\Data";

// The operations of SendRequest and ReadPartial.
inline constexpr DWORD kConnMLOperationFileDelete = 0x20;
inline constexpr DWORD kConnMLOperationNoAnswer = 0x22;    // requests, file writes among them
inline constexpr DWORD kConnMLOperationWithAnswer = 0x30;  // commands; whole-file reads too
inline constexpr DWORD kConnMLOperationCapability = 0x33;
inline constexpr DWORD kConnMLOperationFolderListing = 0x34;
inline constexpr DWORD kConnMLOperationFolderProbe = 0x43;  // no answer either

class ConnMLTransferNotify {
 public:
  // A ConML request has been waiting another 10000 ms for its answer; `stepKind` is
  // 0x10000000 for such a wait. A failure (the client cancelled) makes the transport set the
  // access handler's cancel event and give up after a few more waits. Called on the
  // transport's caller thread.
  virtual HRESULT ReportProgress(DWORD stepKind) = 0;
  // A partial read has collected `length` bytes (`data`, lent for the call). The callee sets
  // *neededLength above `length` to have the read go on until that many bytes are held, or
  // leaves it at 0 to stop it. Called once per read, on the connectivity layer's thread, with
  // the transport's session lock held: it must not call back into the transport.
  virtual HRESULT ItemDataChunk(DWORD length, const BYTE* data, DWORD* neededLength) = 0;

 protected:
  ~ConnMLTransferNotify() = default;
};

// Answer blocks come from the process heap (HeapAlloc(GetProcessHeap())) and become the
// caller's, who frees them with HeapFree; on failure the out values are 0 and null.
class ConnMLPackageNotify {
 public:
  // Slot 0. Sends `request` (a ConML request object, lent for the call) with `operation` to
  // the phone folder `target` (null for none); `timeoutMs` and `flags` go to the layer
  // unchanged. Operations 0x22 and 0x43 have no answer; for the others the answer is handed
  // over when `answer` is not null, prefixed with the `remainderLength` bytes of
  // `remainder` (the unparsed rest of an earlier answer; may be 0/null).
  // Blocks in polls of 10000 clock ms: at most 62 of them (then ORB_E_TIMEOUT, 0x80100022,
  // and the cancel event), or 65 once `callback` reported a failure (that failure).
  // ORB_E_BUSY (0x80200005) when another command runs, ORB_E_NO_CONNECTION (0x80200006)
  // without a usable session or when the access handler stops; the layer's failures
  // translated into the component's codes.
  virtual HRESULT SendRequest(LPCOLESTR target, IUnknown* request, DWORD operation,
                              DWORD timeoutMs, ConnMLTransferNotify* callback,
                              DWORD* answerLength, BYTE** answer, DWORD remainderLength,
                              const BYTE* remainder, DWORD flags) = 0;
  // Slot 1. Reads the head of a file: the phone streams the answer of `request` in pieces
  // until `expected` bytes are held; `callback` (may be null) then decides whether to read
  // on (ConnMLTransferNotify::ItemDataChunk). Every byte collected is handed over in
  // *bytes; S_OK whenever at least `expected` bytes arrived, whatever the layer reported.
  // Waits and failures as SendRequest.
  virtual HRESULT ReadPartial(LPCOLESTR target, IUnknown* request, DWORD timeoutMs,
                              ConnMLTransferNotify* callback, DWORD expected, DWORD* length,
                              BYTE** bytes, DWORD flags) = 0;

 protected:
  ~ConnMLPackageNotify() = default;
};

}  // namespace orbpim
