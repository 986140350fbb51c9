// COrbPIMAccessHandler: the object a client creates first. It tells the client which stores
// the connected phone supports, hands out one data store handler per store (made on first
// request and kept for the object's life) and runs synchronisations on its one sync worker
// (access/sync_worker.h). Aggregatable. Its connection point container has no points.
//
// It is also the connectivity layer's partner: the layer announces the phone and hands over
// its connection (ISLConnection2), reports command completions (IQexClientNotify), and the
// sync engine and the ConML synchronisations send their traffic through it (SyncPackageNotify,
// ConnMLPackageNotify). All of that lives in its device session (access/device_session.h).
//
// Threads: every method may be called from any thread. Synchronisations of one object run
// one at a time: PIMSynchronize holds the object's synchronisation mutex while it waits for
// the worker. Lock order (outermost first): the synchronisation mutex, the store list lock,
// the device configuration's lock, the session lock.
//
// Lifetime: the last release stops the worker (waiting up to 60000 clock ms); a worker that
// is still busy then is waited for by the destructor before anything it uses goes (the
// worker's own waits are bounded or end with the stop event). The destructor releases every
// data store handler the object handed out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "OrbPIMAccess.h"
#include "access_services.h"
#include "access_state.h"
#include "access/conml_transport.h"
#include "device_session.h"
#include "sync_worker.h"
#include "connectivity/sl_interfaces.h"
#include "orbpim/com_object.h"
#include "runtime/wait_object.h"
#include "syncengine/sync_engine.h"

namespace orbpim {

class COrbPIMAccessHandler final
    : public ComObject<COrbPIMAccessHandler, ISLConnection2, IOrbPIMAccessHandler,
                       IConnectionPointContainer, IQexClientNotify>,
      public SyncPackageNotify,
      public ConnMLPackageNotify,
      public IStoreHandlerOwner,
      private IDeviceSessionOwner {
 public:
  static constexpr bool kAllowsAggregation = true;

  // Waits of the caller's side, in clock ms.
  static constexpr DWORD kFolderCheckInterval = 4000;
  static constexpr DWORD kBusyAttemptWait = 4000;
  static constexpr DWORD kBusyAttempts = 24;
  static constexpr DWORD kRecentSyncBusy = 30000;
  static constexpr DWORD kRecentSyncRepeat = 5000;
  static constexpr DWORD kIdleWait = 3000;
  static constexpr DWORD kIdleWaitLimit = 300;
  static constexpr DWORD kStartWait = 2500;
  static constexpr DWORD kStartWaitBudget = 120;
  static constexpr DWORD kRunningWait = 3600000;
  static constexpr DWORD kCancelDoneWait = 8000;
  static constexpr DWORD kAbortDoneWait = 4000;
  static constexpr DWORD kFinalStopWait = 60000;
  static constexpr size_t kStoreListSearchLimit = 1000;

  // The object of the class factory: DefaultAccessServices().
  COrbPIMAccessHandler();
  explicit COrbPIMAccessHandler(AccessServices services);
  ~COrbPIMAccessHandler();

  // A new access handler with `services` (a test's stand-ins), made as the class factory
  // makes one, queried for `riid` into *ppv. E_POINTER, E_OUTOFMEMORY, or the query's
  // failure (the object is then gone).
  static HRESULT Create(AccessServices services, REFIID riid, void** ppv) noexcept;

  HRESULT FinalConstruct();
  void FinalRelease();

  // ---- IOrbPIMAccessHandler

  // The stores of the connected phone. ORB_E_POINTER (0x80100012) for a null out pointer.
  HRESULT PIMGetSupportedDataStores(DWORD dwOptions, DWORD* pdwSupportedDataStores) override;
  // The handler of one store for the current phone and data folder, with one reference.
  // ORB_E_POINTER; ORB_E_INVALID_ARGUMENT (0x80100013) without a phone or for a value that
  // names no store; ORB_E_FOLDER_NOT_FOUND (0x80500005) without a data folder;
  // ORB_E_OUT_OF_MEMORY (0x80100015) when the handler cannot be made or initialised.
  // Blocks while the device configuration and the handler's back-end are read.
  HRESULT PIMGetDataStoreHandler(DWORD dwTargetDataStore, DWORD dwOptions,
                                 IUnknown** ppIOrbPIMDataStoreHandler) override;
  // Synchronises one store (access/synchronize.cc gives the rules). Blocks until the worker
  // has finished the request, the client cancelled or a wait budget ran out.
  HRESULT PIMSynchronize(DWORD dwTargetDataStore, DWORD dwOptions, DWORD dwMedia,
                         DWORD dwSyncNotifyID, VARIANT* pVarIUnkDataItems) override;

  // ---- IConnectionPointContainer: no connection points.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // ---- ISLConnection2 (contracts in access/device_session.h)
  HRESULT Connect(DWORD connectionType, IUnknown* connection, IUnknown* ignored) override;
  HRESULT Disconnect(DWORD ignored) override;
  HRESULT QueryBusy(DWORD kind, DWORD mode) override;
  HRESULT GetInfo(DWORD* a, DWORD* b, DWORD* c, DWORD ignored1, void* ignored2) override;
  HRESULT SetDevice(BSTR deviceId, IUnknown* device) override;

  // ---- IQexClientNotify
  HRESULT OnNotify2(DWORD a, DWORD b) override;
  HRESULT OnNotify3(DWORD a, DWORD b, DWORD c) override;
  HRESULT OnCommandEvent(DWORD operation, DWORD event, HRESULT code, IUnknown* data) override;

  // ---- SyncPackageNotify (the sync engine's transport)
  HRESULT SendPackage(DWORD length, const BYTE* bytes, DWORD final) override;
  HRESULT ReceivePackage(DWORD* length, BYTE** bytes) override;

  // ---- ConnMLPackageNotify (the ConML transport)
  HRESULT SendRequest(LPCOLESTR target, IUnknown* request, DWORD operation, DWORD timeoutMs,
                      ConnMLTransferNotify* callback, DWORD* answerLength, BYTE** answer,
                      DWORD remainderLength, const BYTE* remainder, DWORD flags) override;
  HRESULT ReadPartial(LPCOLESTR target, IUnknown* request, DWORD timeoutMs,
                      ConnMLTransferNotify* callback, DWORD expected, DWORD* length,
                      BYTE** bytes, DWORD flags) override;

  // ---- IStoreHandlerOwner (and the device session): sets the cancel event.
  void SetCancelEvent() override;

  // ---- Internal operations

  // The ISLConnection2 part.
  ISLConnection2* SLConnection() { return this; }
  // Aborts the running session command (access/device_session.h).
  HRESULT AbortSessionCommand(DWORD flags);
  // The device session, for the tests.
  CDeviceSession& DeviceSession() { return session_; }

 private:
  // IDeviceSessionOwner
  IUnknown* SubscriberUnknown() override;
  bool IsLevelOne() override;
  std::u16string TakePackageContentType() override;
  HANDLE DoneEvent() override;
  HANDLE WorkerEndedEvent() override;
  HANDLE StopEvent() override;

  // Reads model and manufacturer when they are not known yet for the current phone.
  void OpenDeviceConfiguration(const std::u16string& deviceId);
  // The record of (store, device, folder) with a usable handler, or null. Requires
  // storeListLock_.
  StoreHandlerRecord* FindRecord(DWORD storeId, const std::u16string& deviceId,
                                 const std::u16string& dataFolder);
  // The data folder as the caller's side looks it up; empty when none can be had.
  std::u16string LookUpDataFolder();
  // The busy path of PIMSynchronize: waits for the synchronisation mutex.
  HRESULT AcquireForSync(DWORD storeId, DWORD options, DWORD notifyId, bool hasItems,
                         CMOSAAutoWait& hold);
  // Steps of PIMSynchronize once the mutex is held (access/synchronize.cc).
  HRESULT SynchronizeHeld(StoreHandlerRecord& record, DWORD options, DWORD mediaCode,
                          DWORD connectFlags, DWORD notifyId, const VARIANT& items,
                          DWORD itemCount);
  HRESULT WaitForIdleWorker(CListOfNotifyClass& notify);
  HRESULT WaitForResult(StoreHandlerRecord& record, CListOfNotifyClass& notify);

  AccessServices services_;
  CUserSession& userSession_;
  AccessShared shared_;
  CDeviceSession session_;
  CMOSAWaitObject waitObject_;  // serialises synchronisations; outermost lock
  CCriticalSection storeListLock_;
  std::vector<std::unique_ptr<StoreHandlerRecord>> storeHandlers_;  // guarded by storeListLock_
  CDataFolderCheck folderCheck_;
  CSyncWorker worker_;  // last: it stops before anything it uses goes
};

}  // namespace orbpim
