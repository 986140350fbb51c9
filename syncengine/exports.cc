// The library's exports: the functions by name, the table of ordinals, and the listening
// registrations of the two callback classes, all on the process-wide engine.
#include "engine.h"
#include "syncengine/sync_engine.h"

using syncengine::ChangeKind;
using syncengine::ProcessEngine;

extern "C" {

// The exports by name hold no state and make no checks of their own: each passes its arguments to
// the one process-wide engine, which validates them and takes its lock. The first call into any of
// them creates that engine, so it can exist before an initialize call is in force.
HRESULT SyncEngineInitialize(DWORD version, DWORD flags) {
  return ProcessEngine().Initialize(version, flags);
}

// The flags parameter is left unnamed because its value has no effect; the call just balances one
// initialize.
void SyncEngineShutdown(DWORD) { ProcessEngine().Shutdown(); }

HRESULT SyncEngineCreateSession(LPCOLESTR deviceId, LPCOLESTR model, LPCOLESTR manufacturer,
                                DWORD deviceLevel, DWORD* session) {
  return ProcessEngine().CreateSession(deviceId, model, manufacturer, deviceLevel, session);
}

void SyncEngineRelease(DWORD handle) { ProcessEngine().Release(handle); }

HRESULT SyncEngineRun(DWORD session, DWORD datastore, DWORD lastStatus, DWORD sessionCounter,
                      LPCOLESTR lastAnchor, LPCOLESTR lastAnchorAgain, LPCOLESTR storeFilePath) {
  return ProcessEngine().Run(session, datastore, lastStatus, sessionCounter, lastAnchor,
                             lastAnchorAgain, storeFilePath);
}

HRESULT SyncEngineOpenDatastore(DWORD session, LONG syncMLVersion, LPCOLESTR serverId,
                                LPCOLESTR database, LPCOLESTR displayName,
                                LPCOLESTR contentType, LPCOLESTR sourceRef, DWORD* datastore) {
  return ProcessEngine().OpenDatastore(session, syncMLVersion, serverId, database, displayName,
                                       contentType, sourceRef, datastore);
}

void SyncEngineEndRun(DWORD datastore) { ProcessEngine().EndRun(datastore); }

HRESULT SyncEngineQueueAdd(DWORD datastore, LPCOLESTR luid, LPCOLESTR parentLuid,
                           LPCOLESTR mimeType, LPCOLESTR moreData, LPCOLESTR statusText,
                           const BYTE* data, DWORD length, void* reference) {
  return ProcessEngine().Queue(datastore, ChangeKind::kAdd, luid, parentLuid, mimeType,
                               moreData, statusText, data, length, reference);
}

HRESULT SyncEngineQueueDelete(DWORD datastore, LPCOLESTR luid, LPCOLESTR mimeType,
                              void* reference) {
  // A delete carries no parent, marker, status text or data. Null data is accepted here because
  // the length is 0; with a non-zero length it would be E_POINTER.
  return ProcessEngine().Queue(datastore, ChangeKind::kDelete, luid, nullptr, mimeType,
                               nullptr, nullptr, nullptr, 0, reference);
}

HRESULT SyncEngineQueueReplace(DWORD datastore, LPCOLESTR luid, LPCOLESTR parentLuid,
                               LPCOLESTR mimeType, LPCOLESTR reserved, LPCOLESTR statusText,
                               const BYTE* data, DWORD length, void* reference) {
  // `reserved` travels in the slot that an add uses for `moreData`. It is forwarded unchecked, so
  // rejecting a non-null value for this kind is left to the engine.
  return ProcessEngine().Queue(datastore, ChangeKind::kReplace, luid, parentLuid, mimeType,
                               reserved, statusText, data, length, reference);
}

void SyncEngineWithdraw(DWORD datastore, DWORD itemId) {
  ProcessEngine().Withdraw(datastore, itemId);
}

HRESULT SyncEngineQueueMove(DWORD datastore, LPCOLESTR luid, LPCOLESTR newParentLuid,
                            LPCOLESTR mimeType, LPCOLESTR reserved, LPCOLESTR statusText,
                            void* reference) {
  // The new parent takes the `parentLuid` slot, and `reserved` again takes the `moreData` slot. A
  // move sends no content, hence null data with length 0.
  return ProcessEngine().Queue(datastore, ChangeKind::kMove, luid, newParentLuid, mimeType,
                               reserved, statusText, nullptr, 0, reference);
}

}  // extern "C"

namespace {

// Erases the signature so that functions of different types fit one array. The pointer may only be
// called after a cast back to the exact original type, such as RunFn for ordinal 15.
template <class Fn>
syncengine::Proc Entry(Fn fn) {
  return reinterpret_cast<syncengine::Proc>(fn);
}

syncengine::OrdinalTable BuildTable() {
  using namespace syncengine;
  // The empty braces null every entry first, so ordinals not assigned below (0 to 9, 12 and 19)
  // read as null.
  OrdinalTable table{kOrdinalCount, {}};
  table.entries[kOrdinalInitialize] = Entry(&SyncEngineInitialize);
  table.entries[kOrdinalShutdown] = Entry(&SyncEngineShutdown);
  table.entries[kOrdinalCreateSession] = Entry(&SyncEngineCreateSession);
  table.entries[kOrdinalRelease] = Entry(&SyncEngineRelease);
  table.entries[kOrdinalRun] = Entry(&SyncEngineRun);
  table.entries[kOrdinalOpenDatastore] = Entry(&SyncEngineOpenDatastore);
  table.entries[kOrdinalEndRun] = Entry(&SyncEngineEndRun);
  table.entries[kOrdinalQueueAdd] = Entry(&SyncEngineQueueAdd);
  table.entries[kOrdinalQueueDelete] = Entry(&SyncEngineQueueDelete);
  table.entries[kOrdinalQueueReplace] = Entry(&SyncEngineQueueReplace);
  table.entries[kOrdinalWithdraw] = Entry(&SyncEngineWithdraw);
  // Ordinal 23 is the last index of the 24 entries; a higher ordinal needs a larger kOrdinalCount.
  table.entries[kOrdinalQueueMove] = Entry(&SyncEngineQueueMove);
  return table;
}

}  // namespace

// A namespace-scope const would normally have internal linkage; the extern declaration in the
// header is what makes this symbol visible to GetProcAddress.
extern "C" const syncengine::OrdinalTable SyncEngineOrdinals = BuildTable();

// Inside this class `this` is a SyncPackageNotify pointer, which selects the package overload. An
// object deriving from both callback classes therefore registers each role separately.
LONG SyncPackageNotify::StartListeningPackageNotify(DWORD engineSession) {
  return ProcessEngine().StartListening(engineSession, this);
}

// No session is passed: the engine finds the registrations by the object's address.
void SyncPackageNotify::StopListeningPackageNotify() { ProcessEngine().StopListening(this); }

LONG SyncCmdNotify::StartListeningCmdNotify(DWORD engineSession) {
  return ProcessEngine().StartListening(engineSession, this);
}

void SyncCmdNotify::StopListeningCmdNotify() { ProcessEngine().StopListening(this); }
