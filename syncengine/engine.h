// SyncEngine: the state behind the library's functions. The exported functions use one
// process-wide instance (ProcessEngine); tests make their own with a protocol of their own.
//
// Lock: one mutex guards the handle tables, the registrations and every queue. It is never
// held while a protocol or a callback runs, so callbacks may call back into the engine.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "protocol.h"
#include "syncengine/sync_engine.h"

namespace syncengine {

class SyncEngine {
 public:
  explicit SyncEngine(ProtocolFactory protocols);
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;
  // Requires that no run is in progress.
  ~SyncEngine();

  // The operations behind the exported functions, with the same contracts (see
  // syncengine/sync_engine.h). None of them throws.
  HRESULT Initialize(DWORD version, DWORD flags);
  void Shutdown();
  HRESULT CreateSession(LPCOLESTR deviceId, LPCOLESTR model, LPCOLESTR manufacturer,
                        DWORD deviceLevel, DWORD* session);
  void Release(DWORD handle);
  HRESULT OpenDatastore(DWORD session, LONG syncMLVersion, LPCOLESTR serverId,
                        LPCOLESTR database, LPCOLESTR displayName, LPCOLESTR contentType,
                        LPCOLESTR sourceRef, DWORD* datastore);
  void EndRun(DWORD datastore);
  HRESULT Queue(DWORD datastore, ChangeKind kind, LPCOLESTR luid, LPCOLESTR parentLuid,
                LPCOLESTR mimeType, LPCOLESTR moreData, LPCOLESTR statusText,
                const BYTE* data, DWORD length, void* reference);
  void Withdraw(DWORD datastore, DWORD itemId);
  HRESULT Run(DWORD session, DWORD datastore, DWORD lastStatus, DWORD sessionCounter,
              LPCOLESTR lastAnchor, LPCOLESTR lastAnchorAgain, LPCOLESTR storeFilePath);

  LONG StartListening(DWORD session, SyncPackageNotify* sink);
  LONG StartListening(DWORD session, SyncCmdNotify* sink);
  void StopListening(const SyncPackageNotify* sink);
  void StopListening(const SyncCmdNotify* sink);

 private:
  struct DatastoreState;
  struct SessionState;
  class RunContext;

  // Requires mutex_.
  DWORD NewHandle();
  std::shared_ptr<SessionState> FindSession(DWORD handle) const;
  std::shared_ptr<DatastoreState> FindDatastore(DWORD handle) const;
  void ReleaseSession(DWORD handle);
  void EndRunLocked(DWORD datastore);

  const ProtocolFactory protocols_;
  mutable std::mutex mutex_;
  DWORD initCount_ = 0;
  DWORD lastHandle_ = 0;
  std::map<DWORD, std::shared_ptr<SessionState>> sessions_;
  std::map<DWORD, std::shared_ptr<DatastoreState>> datastores_;
};

// The instance behind the library's exports, made on first use with the default protocol.
SyncEngine& ProcessEngine();

}  // namespace syncengine
