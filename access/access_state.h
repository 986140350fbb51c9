// What the two sides of a synchronisation share: the caller's side (PIMSynchronize, on a
// client thread) and the sync worker. They meet only through the fields and the seven
// events here. Internal to access/.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/owners.h"
#include "platform/sync.h"
#include "runtime/auto_lock.h"
#include "store/data_store_handler.h"
#include "syncml/conf_server_help.h"

namespace orbpim {

// One handed-out data store handler. Made by PIMGetDataStoreHandler and kept, at a fixed
// address, until the access handler is destroyed; only lastSyncTick changes afterwards.
struct StoreHandlerRecord {
  DWORD storeId = 0;
  // When the last successful synchronisation of this store finished (tick count); 0 after a
  // failed one.
  std::atomic<DWORD> lastSyncTick{0};
  COrbPIMDataStoreHandler* handler = nullptr;  // kept alive by handlerUnknown
  platform::ComPtr<IUnknown> handlerUnknown;
  std::u16string deviceId;
  std::u16string dataFolder;
  std::u16string model;         // at the time the record was made; for the engine session
  std::u16string manufacturer;
  DWORD options = 0;            // the dwOptions of PIMGetDataStoreHandler
};

// One synchronisation handed from PIMSynchronize to the worker.
struct SyncRequest {
  StoreHandlerRecord* record = nullptr;
  // A copy of the caller's item array: the data items are shared (the back-ends write the
  // results into them) but the worker never depends on the caller's VARIANT, which the
  // caller may free once PIMSynchronize has given up waiting.
  platform::Variant items;
  DWORD mediaCode = 0;
  DWORD connectFlags = 0;
  DWORD options = 0;
};

// The `dwMedia` of PIMSynchronize as the device open's media code and connect flags:
// 1 -> (0, 0x101), 2 -> (0, 1), 4 -> (1, 1), 8 -> (2, 1), 0x10 -> (3, 1). False for any
// other value.
bool MapMedia(DWORD media, DWORD* mediaCode, DWORD* connectFlags);

// The seven events, all manual-reset; only `done` starts set. Made with the object, closed
// with it (after the worker has ended).
struct AccessEvents {
  AccessEvents();
  AccessEvents(const AccessEvents&) = delete;
  AccessEvents& operator=(const AccessEvents&) = delete;
  ~AccessEvents();
  bool AllCreated() const;

  HANDLE request;       // a request waits in pendingRequest
  HANDLE running;       // the worker has reached the engine or ConML run
  HANDLE connectRetry;  // the worker retries the device open
  HANDLE cancel;        // the client cancelled; the worker stops at its next check
  HANDLE stop;          // the access handler is going away
  HANDLE done;          // no request runs; set with lastSyncResult
  HANDLE workerEnded;   // the worker has ended for good
};

struct AccessShared {
  explicit AccessShared(ConfServerHelp::Hooks hooks) : config(std::move(hooks)) {}

  AccessEvents events;
  // The device configuration: model, manufacturer, deviceLevel, serviceVersion.
  ConfServerHelp config;
  // config's deviceLevel as last read, for readers that must not wait for the configuration's
  // lock (the error translation on the layer's threads).
  std::atomic<DWORD> deviceLevel{0};
  void NoteDeviceValues() { deviceLevel.store(config.DeviceLevel()); }

  // Written by PIMSynchronize before it sets the request event, taken by the worker.
  std::unique_ptr<SyncRequest> TakeRequest() {
    CAutoLock hold(lock);
    return std::move(pendingRequest);
  }
  void PostRequest(std::unique_ptr<SyncRequest> request) {
    CAutoLock hold(lock);
    pendingRequest = std::move(request);
  }
  std::u16string TakePackageContentType() {
    CAutoLock hold(lock);
    return std::move(packageContentType);
  }
  void SetPackageContentType(std::u16string type) {
    CAutoLock hold(lock);
    packageContentType = std::move(type);
  }

  // Written by the worker before it sets the done event.
  std::atomic<HRESULT> lastSyncResult{S_OK};
  // Of the current PIMSynchronize; read by the worker when it announces a fallback.
  std::atomic<DWORD> syncItemCount{0};
  std::atomic<DWORD> syncNotifyId{0};

 private:
  CCriticalSection lock;  // guards the two fields below; never held across a call
  std::unique_ptr<SyncRequest> pendingRequest;
  std::u16string packageContentType;
};

}  // namespace orbpim
