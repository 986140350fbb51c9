// CDeviceSession: the access handler's end of the link to the phone.
//
// The connectivity layer announces the phone (SetDevice), hands over a connection whose
// session carries commands to it (Connect), and reports the completion of every command
// (OnCommandEvent). Over that session this object carries SyncML packages for the sync
// engine and ConML requests for the ConML session and the file store, one command at a time,
// and translates every failure of the layer into the component's codes
// (access/connectivity_errors.h). It also offers the sync worker the session operations it
// needs: ending the device session, aborting a running command, probing or holding a kept
// session, and waiting for the session-release thread.
//
// States. Not connected (no session), subscribed (Connect succeeded; the counters start from
// 0), a command running (ClaimSession until its completion, or until a failure path ends the
// use), subscription lost (a failure reported with ORB_E_NO_CONNECTION, any failure outside
// a ConML session, a final package's failure, EndDeviceSession or Disconnect). Losing the
// subscription starts the session-release thread, which unsubscribes and gives up the
// connection; until someone has waited for that thread, every transport operation answers
// ORB_E_NO_CONNECTION.
//
// Threads. The layer calls in on threads of its own (ISLConnection2, IQexClientNotify), the
// sync engine on its thread (packages), the sync worker and the file store's worker (ConML
// requests), and the session-release thread runs on its own. The session lock guards every
// session field; it is never held while anything waits, but it is held while a partial read
// hands its bytes to the store (ItemDataChunk, on the layer's thread) and while Connect and
// Disconnect call the layer's objects. Lock order: the session lock is taken after any lock
// of the access handler and before the locks of the layer's objects.
//
// Lifetime. The session fields live in a block shared with the session-release thread, so
// that thread never touches this object or its owner: the owner's last reference may be
// dropped on it (the layer lets go of its subscriber there).
#pragma once

#include <memory>
#include <string>

#include "connectivity_errors.h"
#include "access/conml_transport.h"
#include "request_io.h"
#include "connectivity/sl_interfaces.h"
#include "platform/owners.h"
#include "runtime/auto_lock.h"

namespace orbpim {

// What the session needs of the access handler that owns it. Every call may come from any
// thread and must not block.
class IDeviceSessionOwner {
 public:
  // The owner's identity, subscribed at the layer's session (queried for IQexClientNotify).
  virtual IUnknown* SubscriberUnknown() = 0;
  // The phone's device level is 1 (an older phone); read for the error translation.
  virtual bool IsLevelOne() = 0;
  // The content type for the next SyncML package, emptied by this call; empty means the
  // default.
  virtual std::u16string TakePackageContentType() = 0;
  // The access handler's done event (set while no synchronisation runs), its worker-ended
  // and stop events; each may be null. Valid for the owner's life.
  virtual HANDLE DoneEvent() = 0;
  virtual HANDLE WorkerEndedEvent() = 0;
  virtual HANDLE StopEvent() = 0;
  // Sets the cancel event of the running synchronisation.
  virtual void SetCancelEvent() = 0;

 protected:
  ~IDeviceSessionOwner() = default;
};

class CDeviceSession {
 public:
  // Waits, in clock ms.
  static constexpr DWORD kReleaseThreadWait = 10000;
  static constexpr DWORD kAbortWait = 50000;
  static constexpr DWORD kQueryBusyWait = 10000;
  static constexpr DWORD kPackageLayerTimeout = 600000;
  static constexpr DWORD kPackageWait = 610000;
  static constexpr DWORD kConmlPoll = 10000;
  static constexpr DWORD kConmlPollLimit = 61;          // more polls give ORB_E_TIMEOUT
  static constexpr DWORD kConmlCallbackPollLimit = 65;  // after a failing store callback

  // `owner` must outlive this object.
  CDeviceSession(IDeviceSessionOwner& owner, RequestObjectFactory requestFactory);
  CDeviceSession(const CDeviceSession&) = delete;
  CDeviceSession& operator=(const CDeviceSession&) = delete;
  // Waits up to 10000 clock ms for a pending session-release thread (which goes on alone
  // after that) and releases the layer's objects.
  ~CDeviceSession();

  // ---- ISLConnection2 (called by the layer). Each returns an HRESULT and throws nothing.

  // Takes the connection of the phone: drops an earlier session, resets the counters and
  // subscribes the owner at the connection's session. ORB_E_POINTER (0x80100012) for a null
  // connection; ORB_E_NOT_SUPPORTED (0x80100024) for a connection type other than 1 (an
  // existing subscription stays); ORB_E_UNEXPECTED when the objects lack their interfaces
  // or the subscription fails; the layer's failure to give the session, translated. Waits
  // up to 10000 clock ms for a pending session-release thread.
  HRESULT Connect(DWORD connectionType, IUnknown* connection);
  // Ends everything at once: a running command is aborted first (waiting up to 50000 clock
  // ms for its end), then the session is dropped and the connection given up (kept when a
  // ConML session is active). S_OK, or ORB_E_BUSY (0x80200005) when the command still ran;
  // the disconnection happens in either case.
  HRESULT Disconnect();
  // Kind 1: S_OK. Kind 2: the layer's busy code 0x80043214 (CONN_E_BUSY) while a
  // synchronisation runs (the owner's done event is not set) on a subscribed session, else
  // S_OK; mode 2 first waits up to 10000 clock ms for it to end. Any other kind:
  // ORB_E_NOT_SUPPORTED.
  HRESULT QueryBusy(DWORD kind, DWORD mode);
  // 6, 1, and 3 (2 while a ConML session is active); each pointer may be null. S_OK.
  HRESULT GetInfo(DWORD* a, DWORD* b, DWORD* c);
  // Names the phone: its id and its device object. ORB_E_INVALID_ARGUMENT (0x80100013) for a
  // null or empty id or a null object (the id is then empty); ORB_E_UNEXPECTED when the
  // object is no device connection (the id stays set).
  HRESULT SetDevice(BSTR deviceId, IUnknown* device);

  // ---- IQexClientNotify slot 5 (called by the layer on its threads).
  // Completes the running command (events 3, 4, 6) or takes one piece of a partial read
  // (event 7). S_OK, or ORB_E_CANCELLED (0x80100020) to stop a partial read.
  HRESULT OnCommandEvent(DWORD operation, DWORD event, HRESULT code, IUnknown* data);

  // ---- Package transport (the sync engine's SyncPackageNotify, on the engine's thread).

  // Sends one SyncML package (`final` 1 for the last of the session). Blocks until the
  // phone has taken it, at most 610000 clock ms (then ORB_E_TIMEOUT). ORB_E_BUSY /
  // ORB_E_NO_CONNECTION untranslated when the session cannot be claimed; ORB_E_POINTER for
  // null bytes; ORB_E_WRONG_THREAD (0x80100016) when the layer refuses the calling thread;
  // the layer's failures translated. A final package that the phone answers by ending the
  // session counts as sent.
  HRESULT SendPackage(DWORD length, const BYTE* bytes, DWORD final);
  // Receives the phone's next package into a block of the process heap (*bytes, the
  // caller's; *length). Waits and failures as SendPackage.
  HRESULT ReceivePackage(DWORD* length, BYTE** bytes);

  // ---- ConML transport (ConnMLPackageNotify; contracts in access/conml_transport.h).
  HRESULT SendRequest(LPCOLESTR target, IUnknown* request, DWORD operation, DWORD timeoutMs,
                      ConnMLTransferNotify* callback, DWORD* answerLength, BYTE** answer,
                      DWORD remainderLength, const BYTE* remainder, DWORD flags);
  HRESULT ReadPartial(LPCOLESTR target, IUnknown* request, DWORD timeoutMs,
                      ConnMLTransferNotify* callback, DWORD expected, DWORD* length,
                      BYTE** bytes, DWORD flags);

  // ---- For the sync worker.

  // Aborts the running command. ORB_E_INVALID_ARGUMENT for flags other than 0;
  // ORB_E_UNEXPECTED without a session; ORB_E_NO_COMMAND_RUNNING (0x80100021) when none
  // runs; the layer's failure translated.
  HRESULT AbortSessionCommand(DWORD flags);
  // Ends the phone's device session and drops the subscription (the session-release thread
  // starts). S_OK.
  HRESULT EndDeviceSession();
  // A command without answer and without request (the probe 0x100, the hold 0xF1) given
  // `layerTimeoutMs`, waiting up to `waitMs` clock ms for its completion. S_OK when it
  // completed well; the claim failure, ORB_E_TIMEOUT when it did not complete, or its
  // translated failure. The caller ends the device session after a failure.
  HRESULT RunSessionCommand(DWORD operation, DWORD layerTimeoutMs, DWORD waitMs);
  // Waits up to `timeoutMs` clock ms for a pending session-release thread and forgets it once
  // it has ended. True when no release thread is pending any more.
  bool WaitForReleaseThread(DWORD timeoutMs);
  bool IsSubscribed();
  bool IsReleasePending();
  bool IsConnMLSessionActive();
  void SetConnMLSessionActive(bool active);
  std::u16string DeviceId();
  platform::ComPtr<IDeviceConnection> DeviceConnection();

  // ---- The session's internal steps, public for the tests.

  // Starts a command in `state` (1 without answer, 2 with one; 0 only tests): ORB_E_BUSY
  // while one runs, ORB_E_NO_CONNECTION when not subscribed or a release thread is pending.
  HRESULT ClaimSession(DWORD state);
  // ORB_E_NO_CONNECTION (and no command running) when the session cannot be used.
  HRESULT CheckSession();
  // Ends the use of the session after a failed command (`result` already translated) or
  // after EndDeviceSession; may drop the subscription and start the release thread. S_OK.
  HRESULT EndSessionUse(HRESULT result, bool final);
  // `code` translated with `operation` and the current counters.
  HRESULT Translate(HRESULT code, DWORD operation);
  TransportCounters Counters();

 private:
  struct State;
  struct ReleaseThread;
  struct ReleaseParams;
  static DWORD ReleaseThreadEntry(void* param);

  // The common tail of a ConML command (SendRequest, ReadPartial): waits for its completion
  // in polls; `complete` runs once it has completed and gives the result.
  template <class Complete>
  HRESULT AwaitConml(ConnMLTransferNotify* callback, Complete&& complete);
  HRESULT TakeResponseResult();
  platform::ComPtr<IUnknown> TakeResponse();
  platform::ComPtr<ISession> Session();
  void PrepareCommand(bool countReceived);
  // Resets the completion event, but only while a command runs.
  void ResetEventWhileRunning();
  void ClearTransfer();

  IDeviceSessionOwner& owner_;
  RequestObjectFactory requestFactory_;
  std::shared_ptr<State> state_;
};

}  // namespace orbpim
