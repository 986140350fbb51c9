// CConnMLHandler: one ConML synchronisation of one data store with the phone. It sends the
// phone the fixed sequence of "SYNC:" commands (conml/sync_wire.h) through the access
// handler's transport, reads the answers and deals with the store only through its command
// callbacks (conml/cmd_notify.h): open, reset of the change information when a full listing
// is due, the store-format exchange, the listing and reading of the phone's changes, the
// deletions, replacements, moves and creations, and the close.
//
// Threads: a run blocks its caller's thread in each request (the sync worker, or the
// file-system store's worker); the store's callbacks run on that thread, and the transport
// may call the store's progress report from within a request. One object serves one run at a
// time. Every wait goes through the platform clock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "access/backend_services.h"
#include "access/conml_transport.h"
#include "conml/cmd_notify.h"
#include "platform/owners.h"
#include "platform/types.h"
#include "platform/unknown.h"

namespace orbpim {

// The connectivity layer's objects a session makes, and its one setting. Each factory puts a
// new object's IUnknown into *out (the caller's) or fails.
struct ConnMLSessionObjects {
  // The ConML request object (CLSID_ConmlRequest, in process or in a server).
  std::function<HRESULT(IUnknown** out)> createRequest;
  // The device capability service (CLSID_DeviceCapabilityService, in process).
  std::function<HRESULT(IUnknown** out)> createCapabilityService;
  // The domain of the maker's online service, sent when opening a store on phones of level 23
  // and more.
  std::u16string onlineServiceDomain;
};

// The objects of the connectivity layer and the shipped setting.
ConnMLSessionObjects DefaultConnMLSessionObjects();

class CConnMLHandler {
 public:
  // A session for phones of `deviceLevel` (0: made without a level, as the file-system store
  // does).
  explicit CConnMLHandler(DWORD deviceLevel = 0,
                          ConnMLSessionObjects objects = DefaultConnMLSessionObjects());
  ~CConnMLHandler();
  CConnMLHandler(const CConnMLHandler&) = delete;
  CConnMLHandler& operator=(const CConnMLHandler&) = delete;

  // One whole run with `transport` and `store` (both lent for the run); `newMmsStore`
  // selects the phone's newer MMS store. The result is the first failure that ended the run,
  // else the last success. ORB_E_CONML_UNUSABLE (0x80700508) when the phone refuses ConML
  // requests altogether; a store that could not be opened is not closed. ORB_E_POINTER for
  // a null argument. Never throws.
  HRESULT Synchronize(ConnMLPackageNotify* transport, ConnMLCmdNotify* store, bool newMmsStore);

  DWORD DeviceLevel() const { return deviceLevel_; }
  // The store type the store reported in the last run (0 before any).
  DWORD StoreType() const { return storeType_; }

 private:
  const DWORD deviceLevel_;
  const ConnMLSessionObjects objects_;
  DWORD storeType_ = 0;
  // Made at a run's first request and reused by every request of the run.
  platform::ComPtr<IUnknown> request_;
};

// The synchronizer the shell hands the access handler: each store session runs on a new
// CConnMLHandler for the phone's level; the file synchronisation of the media store runs the
// store's file system handler, lending it a session of the phone's media data store.
std::shared_ptr<IConnMLSynchronizer> MakeConnMLSynchronizer(
    ConnMLSessionObjects objects = DefaultConnMLSessionObjects());

}  // namespace orbpim
