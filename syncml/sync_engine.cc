/*
 * Forwards calls to a separately loaded SyncML engine library through a table of function pointers
 * that the library exports. Load must succeed first: it finds the table and keeps it in table_,
 * and the other methods reach their slot in it through Entry with the matching function type.
 * Without a table, the methods that return a result give ORB_E_UNEXPECTED and the void ones do
 * nothing. Handles chain the calls: CreateSession takes a pointer for the session, OpenDatastore
 * uses that session and takes a pointer for the datastore, and Run needs both.
 */
#include "syncml/sync_engine.h"

#include <string>

#include "orbpim/result_codes.h"

namespace orbpim {

using namespace syncengine;

namespace {

// Load checks these slots and no others, so an ordinal that a new wrapper calls must be added here
// too; otherwise a library without it would load and the call would go through an unchecked slot.
constexpr DWORD kUsedOrdinals[] = {
    kOrdinalInitialize,    kOrdinalShutdown, kOrdinalCreateSession, kOrdinalRelease,
    kOrdinalRun,           kOrdinalOpenDatastore, kOrdinalEndRun,   kOrdinalQueueAdd,
    kOrdinalQueueDelete,   kOrdinalQueueReplace,  kOrdinalWithdraw, kOrdinalQueueMove};

}  // namespace

HRESULT CSyncEngine::Load(std::u16string_view library) {
  if (table_ != nullptr) return S_OK;
  // A string view need not end in a null, which LoadLibraryW requires, hence the copy.
  const std::u16string path(library);
  platform::Module module(LoadLibraryW(path.c_str()));
  if (!module) return ORB_E_UNEXPECTED;
  const auto* table =
      static_cast<const OrdinalTable*>(GetProcAddress(module.get(), kOrdinalTableName));
  if (table == nullptr) return ORB_E_UNEXPECTED;
  // An ordinal is an index into entries, so it must be below count: with a count of 10, ordinal 10
  // is already refused. Checking here lets the wrappers test table_ alone.
  for (DWORD ordinal : kUsedOrdinals)
    if (ordinal >= table->count || table->entries[ordinal] == nullptr) return ORB_E_UNEXPECTED;
  // The members are set only after every check, so a failed load leaves table_ null. The table
  // lies in the library's memory, so module_ must keep the library loaded for as long as table_ is
  // used.
  module_ = std::move(module);
  table_ = table;
  return S_OK;
}

HRESULT CSyncEngine::Initialize() const {
  if (!table_) return ORB_E_UNEXPECTED;
  return Entry<InitializeFn>(kOrdinalInitialize)(kSyncEngineVersion, 0);
}

void CSyncEngine::Shutdown() const {
  if (table_) Entry<ShutdownFn>(kOrdinalShutdown)(0);
}

HRESULT CSyncEngine::CreateSession(LPCOLESTR deviceId, LPCOLESTR model, LPCOLESTR manufacturer,
                                   DWORD deviceLevel, DWORD* session) const {
  if (!table_) return ORB_E_UNEXPECTED;
  return Entry<CreateSessionFn>(kOrdinalCreateSession)(deviceId, model, manufacturer,
                                                       deviceLevel, session);
}

void CSyncEngine::Release(DWORD handle) const {
  if (table_) Entry<ReleaseFn>(kOrdinalRelease)(handle);
}

HRESULT CSyncEngine::Run(DWORD session, DWORD datastore, DWORD lastStatus, DWORD sessionCounter,
                         LPCOLESTR lastAnchor, LPCOLESTR lastAnchorAgain,
                         LPCOLESTR storeFilePath) const {
  if (!table_) return ORB_E_UNEXPECTED;
  return Entry<RunFn>(kOrdinalRun)(session, datastore, lastStatus, sessionCounter, lastAnchor,
                                   lastAnchorAgain, storeFilePath);
}

HRESULT CSyncEngine::OpenDatastore(DWORD session, LONG syncMLVersion, LPCOLESTR serverId,
                                   LPCOLESTR database, LPCOLESTR displayName,
                                   LPCOLESTR contentType, LPCOLESTR sourceRef,
                                   DWORD* datastore) const {
  if (!table_) return ORB_E_UNEXPECTED;
  return Entry<OpenDatastoreFn>(kOrdinalOpenDatastore)(session, syncMLVersion, serverId,
                                                       database, displayName, contentType,
                                                       sourceRef, datastore);
}

void CSyncEngine::EndRun(DWORD datastore) const {
  if (table_) Entry<EndRunFn>(kOrdinalEndRun)(datastore);
}

HRESULT CSyncEngine::QueueAdd(DWORD datastore, LPCOLESTR luid, LPCOLESTR parentLuid,
                              LPCOLESTR mimeType, LPCOLESTR moreData, LPCOLESTR statusText,
                              const BYTE* data, DWORD length, void* reference) const {
  if (!table_) return ORB_E_UNEXPECTED;
  return Entry<QueueAddFn>(kOrdinalQueueAdd)(datastore, luid, parentLuid, mimeType, moreData,
                                             statusText, data, length, reference);
}

HRESULT CSyncEngine::QueueDelete(DWORD datastore, LPCOLESTR luid, LPCOLESTR mimeType,
                                 void* reference) const {
  if (!table_) return ORB_E_UNEXPECTED;
  return Entry<QueueDeleteFn>(kOrdinalQueueDelete)(datastore, luid, mimeType, reference);
}

HRESULT CSyncEngine::QueueReplace(DWORD datastore, LPCOLESTR luid, LPCOLESTR parentLuid,
                                  LPCOLESTR mimeType, LPCOLESTR statusText, const BYTE* data,
                                  DWORD length, void* reference) const {
  if (!table_) return ORB_E_UNEXPECTED;
  // The null stands where QueueAdd passes moreData, between the MIME type and the status text, so
  // a replace carries no such value.
  return Entry<QueueReplaceFn>(kOrdinalQueueReplace)(datastore, luid, parentLuid, mimeType,
                                                     nullptr, statusText, data, length,
                                                     reference);
}

HRESULT CSyncEngine::QueueMove(DWORD datastore, LPCOLESTR luid, LPCOLESTR newParentLuid,
                               LPCOLESTR mimeType, LPCOLESTR statusText,
                               void* reference) const {
  if (!table_) return ORB_E_UNEXPECTED;
  return Entry<QueueMoveFn>(kOrdinalQueueMove)(datastore, luid, newParentLuid, mimeType,
                                               nullptr, statusText, reference);
}

void CSyncEngine::Withdraw(DWORD datastore, DWORD itemId) const {
  if (table_) Entry<WithdrawFn>(kOrdinalWithdraw)(datastore, itemId);
}

}  // namespace orbpim
