// The sync engine library (libOrbSyncHandler.so): runs SyncML sessions for the component,
// which only calls it.
//
// What the library offers:
// - its functions by ordinal, through the exported table `SyncEngineOrdinals` (index =
//   ordinal; a caller finds the table with GetProcAddress and calls through the typed
//   pointers below), and the same functions by name;
// - the classes SyncPackageNotify and SyncCmdNotify, whose virtual operations the component
//   implements and the engine calls, and whose listening registrations live in the library.
//
// Handles are opaque 32-bit values, never 0: engine sessions from ordinal 13, datastore
// sessions from ordinal 16. Texts are NUL-terminated UTF-16 and stay the caller's. A
// datastore session belongs to one engine session; releasing the engine session releases
// its datastore sessions too.
//
// Threads. Every function may be called from any thread, also from inside a callback on the
// engine's own thread (the queue calls and withdraw are made there during a run). The
// engine never holds a lock of its own while it calls a callback. A run (ordinal 15) blocks
// its caller until the session is over; the callbacks run on a thread of the run, which the
// run joins before it returns. A callback must not throw.
//
// Results are HRESULTs. The engine's own failures, besides E_POINTER and E_INVALIDARG for
// arguments and E_OUTOFMEMORY:
// - SYNCENGINE_E_NOT_INITIALIZED: no ordinal 10 call is in force;
// - SYNCENGINE_E_UNKNOWN_HANDLE: the handle names no live session of the expected kind (or
//   the datastore session belongs to another engine session);
// - SYNCENGINE_E_BUSY: a run is already in progress on the engine session;
// - SYNCENGINE_E_NO_LISTENER: a run without a registered SyncPackageNotify or SyncCmdNotify;
// - SYNCENGINE_E_NO_PROTOCOL: the engine was built without a SyncML exchange.
// A run returns the session's result: S_OK, a failure the transport or a store callback
// returned, or a code of the SyncML message layer (syncengine/syncml_errors.h) when the
// phone's message was malformed, out of order or refused our session
// (docs/syncml-protocol.md).
#pragma once

#include "platform/oleauto.h"
#include "platform/types.h"

#define ORB_SYNCENGINE_API __attribute__((visibility("default")))

inline constexpr HRESULT SYNCENGINE_E_NOT_INITIALIZED = E_UNEXPECTED;
inline constexpr HRESULT SYNCENGINE_E_UNKNOWN_HANDLE = E_HANDLE;
inline constexpr HRESULT SYNCENGINE_E_BUSY = HRESULT_FROM_WIN32(170);          // ERROR_BUSY
inline constexpr HRESULT SYNCENGINE_E_NO_LISTENER = HRESULT_FROM_WIN32(5023);  // invalid state
inline constexpr HRESULT SYNCENGINE_E_NO_PROTOCOL = E_NOTIMPL;

// The interface version a caller names in ordinal 10.
inline constexpr DWORD kSyncEngineVersion = 10;
// The marker of ordinal 18 for a folder add whose children follow in later adds.
inline constexpr char16_t kSyncEngineWaitMoreData[] = u"WAIT_MORE_DATA";

// The component's package transport, called by the engine on its own thread during a run to
// carry SyncML packages to the phone and back. Vtable: exactly the two slots below.
class ORB_SYNCENGINE_API SyncPackageNotify {
 public:
  // Slot 0. Sends `length` bytes (owned by the engine, valid for the call); `final` is 1 for
  // the last package of the session.
  virtual HRESULT SendPackage(DWORD length, const BYTE* bytes, DWORD final) = 0;
  // Slot 1. Receives the phone's next package: *bytes is a block of the process heap that
  // becomes the engine's (HeapFree), *length its size.
  virtual HRESULT ReceivePackage(DWORD* length, BYTE** bytes) = 0;

  // Registers this object as the package transport of the engine session, replacing an
  // earlier one; the registration ends when the session is released or StopListening is
  // called. 0 on success, negative on failure (SYNCENGINE_E_NOT_INITIALIZED,
  // SYNCENGINE_E_UNKNOWN_HANDLE). Does not block.
  LONG StartListeningPackageNotify(DWORD engineSession);
  // Ends every registration of this object. An owner calls it (or releases the sessions)
  // before it is destroyed; a run in progress keeps using the object until it returns.
  void StopListeningPackageNotify();

 protected:
  SyncPackageNotify() = default;
  SyncPackageNotify(const SyncPackageNotify&) = delete;
  SyncPackageNotify& operator=(const SyncPackageNotify&) = delete;
  ~SyncPackageNotify() = default;
};

// The PC-side data store of a session, called by the engine on its own thread during a run.
// Texts (BSTR) and data are the engine's and valid for the call only; status outputs come
// preset by the engine (the callee writes them only when it has something to say). The item
// id of the status calls is the id the engine wrote into the caller's reference of the
// queue call. Vtable: exactly the sixteen slots below, in this order.
class ORB_SYNCENGINE_API SyncCmdNotify {
 public:
  // Slot 0. Reserved notice; the store does nothing and returns 0.
  virtual HRESULT OnSessionNotice() = 0;
  // Slot 1. The session is over with `sessionResult`; called once at the end of every run.
  virtual HRESULT OnEndSession(HRESULT sessionResult) = 0;
  // Slot 2. The sync type (SyncML alert code: 200 two-way, 201 slow, ...) and the anchors.
  virtual HRESULT OnSyncType(DWORD alertCode, BSTR sourceRef, BSTR targetRef,
                             DWORD maxObjectSize, BSTR lastAnchor, BSTR nextAnchor,
                             DWORD* status) = 0;
  // Slot 3. The phone adds an item or folder.
  virtual HRESULT OnAddItem(DWORD commandId, BSTR sourceRef, BSTR targetRef, BSTR luid,
                            BSTR parentLuid, BSTR mimeType, BSTR format, BSTR statusText,
                            DWORD dataLength, const BYTE* data, DWORD moreData,
                            DWORD* status) = 0;
  // Slot 4. The phone deletes an item or folder.
  virtual HRESULT OnDeleteItem(DWORD commandId, BSTR sourceRef, BSTR targetRef, BSTR luid,
                               BSTR parentLuid, BSTR mimeType, DWORD softDelete,
                               DWORD archive, DWORD* status) = 0;
  // Slot 5. The phone replaces an item or folder.
  virtual HRESULT OnReplaceItem(DWORD commandId, BSTR sourceRef, BSTR targetRef, BSTR luid,
                                BSTR parentLuid, BSTR mimeType, BSTR format, BSTR statusText,
                                DWORD dataLength, const BYTE* data, DWORD moreData,
                                DWORD* status) = 0;
  // Slot 6. A command of the phone that the store only acknowledges (a copy).
  virtual HRESULT OnAcknowledge(DWORD commandId, BSTR sourceRef, BSTR targetRef, BSTR luid,
                                BSTR parentLuid, BSTR mimeType, BSTR statusText,
                                DWORD dataLength, const BYTE* data, DWORD* status) = 0;
  // Slot 7. The phone moves an item or folder under `newParentLuid`.
  virtual HRESULT OnMoveItem(DWORD commandId, BSTR sourceRef, BSTR targetRef, BSTR luid,
                             BSTR newParentLuid, BSTR mimeType, BSTR statusText,
                             DWORD dataLength, const BYTE* data, DWORD* status) = 0;
  // Slot 8. The phone's status for a change the PC sent (any command).
  virtual HRESULT OnItemStatus(DWORD itemId, DWORD status) = 0;
  // Slot 9. The phone's LUID for an add the PC sent under the temporary LUID `pcLuid`.
  virtual HRESULT OnMapItem(DWORD itemId, BSTR phoneLuid, BSTR pcLuid) = 0;
  // Slot 10. The phone answered a whole message of the PC.
  virtual HRESULT OnMessageStatus(DWORD messageId, DWORD status) = 0;
  // Slot 11. Counts of the session so far.
  virtual HRESULT OnSessionStatistics(DWORD addsReceived, DWORD replacesReceived,
                                      DWORD deletesReceived, DWORD addsSent,
                                      DWORD replacesSent, DWORD deletesSent,
                                      DWORD failures) = 0;
  // Slots 12 to 14. The phone's status for a delete, replace or move the PC sent.
  virtual HRESULT OnDeleteStatus(DWORD itemId, DWORD status) = 0;
  virtual HRESULT OnReplaceStatus(DWORD itemId, DWORD status) = 0;
  virtual HRESULT OnMoveStatus(DWORD itemId, DWORD status) = 0;
  // Slot 15. The PC's device information document; *devInfo becomes the engine's.
  virtual HRESULT GetDevInfo(BSTR* devInfo) = 0;

  // Registers this object as the data store of the engine session (its runs call it),
  // replacing an earlier one. Results and lifetime as StartListeningPackageNotify.
  LONG StartListeningCmdNotify(DWORD engineSession);
  void StopListeningCmdNotify();

 protected:
  SyncCmdNotify() = default;
  SyncCmdNotify(const SyncCmdNotify&) = delete;
  SyncCmdNotify& operator=(const SyncCmdNotify&) = delete;
  ~SyncCmdNotify() = default;
};

// ---------------------------------------------------------------------------------------
// The functions, by name. The ordinal of each is in its comment.
//
// The queue calls (18, 20, 21, 23) hand the engine one change of the PC for the datastore
// session's next run (or the run in progress). `reference` points at the caller's record of
// the change, whose first field is a 32-bit unsigned integer: on success the engine writes
// its item id there (never 0, unique within the datastore session) and names the change by
// that id in the status callbacks; the engine does not keep the pointer. The engine copies
// every text and the data. A queue call fails with SYNCENGINE_E_UNKNOWN_HANDLE for a
// released or ended datastore session, E_INVALIDARG for an empty LUID or MIME type, and
// E_POINTER for a null reference or null data with a non-zero length.
extern "C" {
// 10. Initialises the engine: `version` must be kSyncEngineVersion and `flags` 0
// (E_INVALIDARG otherwise). Calls are counted; each is balanced by one ordinal 11.
ORB_SYNCENGINE_API HRESULT SyncEngineInitialize(DWORD version, DWORD flags);
// 11. Balances one ordinal 10. The last one releases every session still open. `flags` is
// ignored (callers pass 0).
ORB_SYNCENGINE_API void SyncEngineShutdown(DWORD flags);
// 13. Creates an engine session for the phone. `deviceId` must be non-empty (E_INVALIDARG);
// `model` and `manufacturer` may be null (empty). E_POINTER for a null `session`, which is
// 0 on every failure.
ORB_SYNCENGINE_API HRESULT SyncEngineCreateSession(LPCOLESTR deviceId, LPCOLESTR model,
                                                   LPCOLESTR manufacturer, DWORD deviceLevel,
                                                   DWORD* session);
// 14. Releases an engine session (with its datastore sessions and listener registrations)
// or a datastore session. An unknown handle is ignored. A run in progress keeps what it
// uses until it returns.
ORB_SYNCENGINE_API void SyncEngineRelease(DWORD handle);
// 15. Runs one session of the datastore session on the engine session. Blocks until the
// session is over; returns its result. Before any callback: SYNCENGINE_E_NOT_INITIALIZED,
// SYNCENGINE_E_UNKNOWN_HANDLE, SYNCENGINE_E_NO_LISTENER, SYNCENGINE_E_BUSY. Once the run
// has started, SyncCmdNotify::OnEndSession is called exactly once, last, with the result.
// The anchors and the path may be null (empty).
ORB_SYNCENGINE_API HRESULT SyncEngineRun(DWORD session, DWORD datastore, DWORD lastStatus,
                                         DWORD sessionCounter, LPCOLESTR lastAnchor,
                                         LPCOLESTR lastAnchorAgain, LPCOLESTR storeFilePath);
// 16. Opens a datastore session on the engine session. `syncMLVersion` is 1 (SyncML 1.0),
// 2 (1.1) or 4 (1.2); `serverId`, `database`, `contentType` and `sourceRef` must be
// non-empty, `displayName` may be null (E_INVALIDARG otherwise). E_POINTER for a null
// `datastore`, which is 0 on every failure.
ORB_SYNCENGINE_API HRESULT SyncEngineOpenDatastore(DWORD session, LONG syncMLVersion,
                                                   LPCOLESTR serverId, LPCOLESTR database,
                                                   LPCOLESTR displayName, LPCOLESTR contentType,
                                                   LPCOLESTR sourceRef, DWORD* datastore);
// 17. Ends the datastore session after its run: its queue is dropped and the handle is no
// longer valid. An unknown handle is ignored.
ORB_SYNCENGINE_API void SyncEngineEndRun(DWORD datastore);
// 18. Queues an add. `parentLuid` may be null; `moreData` is null or kSyncEngineWaitMoreData
// (E_INVALIDARG otherwise); `statusText` may be null.
ORB_SYNCENGINE_API HRESULT SyncEngineQueueAdd(DWORD datastore, LPCOLESTR luid,
                                              LPCOLESTR parentLuid, LPCOLESTR mimeType,
                                              LPCOLESTR moreData, LPCOLESTR statusText,
                                              const BYTE* data, DWORD length, void* reference);
// 20. Queues a delete.
ORB_SYNCENGINE_API HRESULT SyncEngineQueueDelete(DWORD datastore, LPCOLESTR luid,
                                                 LPCOLESTR mimeType, void* reference);
// 21. Queues a replace. `reserved` must be null (E_INVALIDARG).
ORB_SYNCENGINE_API HRESULT SyncEngineQueueReplace(DWORD datastore, LPCOLESTR luid,
                                                  LPCOLESTR parentLuid, LPCOLESTR mimeType,
                                                  LPCOLESTR reserved, LPCOLESTR statusText,
                                                  const BYTE* data, DWORD length,
                                                  void* reference);
// 22. Withdraws a queued change: it is not sent, and no status callback names it from now
// on. Unknown handles and ids are ignored.
ORB_SYNCENGINE_API void SyncEngineWithdraw(DWORD datastore, DWORD itemId);
// 23. Queues a move under `newParentLuid` (non-empty, E_INVALIDARG). `reserved` must be null.
ORB_SYNCENGINE_API HRESULT SyncEngineQueueMove(DWORD datastore, LPCOLESTR luid,
                                               LPCOLESTR newParentLuid, LPCOLESTR mimeType,
                                               LPCOLESTR reserved, LPCOLESTR statusText,
                                               void* reference);
}

// ---------------------------------------------------------------------------------------
// The functions by ordinal.

namespace syncengine {

inline constexpr DWORD kOrdinalInitialize = 10;
inline constexpr DWORD kOrdinalShutdown = 11;
inline constexpr DWORD kOrdinalCreateSession = 13;
inline constexpr DWORD kOrdinalRelease = 14;
inline constexpr DWORD kOrdinalRun = 15;
inline constexpr DWORD kOrdinalOpenDatastore = 16;
inline constexpr DWORD kOrdinalEndRun = 17;
inline constexpr DWORD kOrdinalQueueAdd = 18;
inline constexpr DWORD kOrdinalQueueDelete = 20;
inline constexpr DWORD kOrdinalQueueReplace = 21;
inline constexpr DWORD kOrdinalWithdraw = 22;
inline constexpr DWORD kOrdinalQueueMove = 23;

using InitializeFn = decltype(&SyncEngineInitialize);
using ShutdownFn = decltype(&SyncEngineShutdown);
using CreateSessionFn = decltype(&SyncEngineCreateSession);
using ReleaseFn = decltype(&SyncEngineRelease);
using RunFn = decltype(&SyncEngineRun);
using OpenDatastoreFn = decltype(&SyncEngineOpenDatastore);
using EndRunFn = decltype(&SyncEngineEndRun);
using QueueAddFn = decltype(&SyncEngineQueueAdd);
using QueueDeleteFn = decltype(&SyncEngineQueueDelete);
using QueueReplaceFn = decltype(&SyncEngineQueueReplace);
using WithdrawFn = decltype(&SyncEngineWithdraw);
using QueueMoveFn = decltype(&SyncEngineQueueMove);

// An entry of the table; cast to the function's own type (above) before calling.
using Proc = void (*)();

inline constexpr DWORD kOrdinalCount = 24;
inline constexpr char kOrdinalTableName[] = "SyncEngineOrdinals";

// The exported table: `entries[n]` is the function of ordinal n, null where an ordinal is
// not offered. `count` is the number of entries, so a caller checks n < count first.
struct OrdinalTable {
  DWORD count;
  Proc entries[kOrdinalCount];
};

}  // namespace syncengine

extern "C" ORB_SYNCENGINE_API const syncengine::OrdinalTable SyncEngineOrdinals;
