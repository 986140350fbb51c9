// What the access handler asks of the back-ends that serve its stores: the store back-ends
// themselves (store/store_backend.h) and the synchronisations that run over ConML. The
// folders that implement them (conml/, syncml/, media/) sit above this header and below the
// shell, which hands them to the access handler (access/access_classes.h), so the access
// handler never links them.
#pragma once

#include <memory>

#include "access/conml_transport.h"
#include "platform/types.h"
#include "store/store_backend.h"

namespace orbpim {

// The synchronisations that run over ConML: the ConML sync session of one store, and the
// file synchronisation of the files and media store. Called on the sync worker; both block
// until they are over, sending their requests through `transport` and applying results
// through `store` (the ConML back-end's command callbacks).
class IConnMLSynchronizer {
 public:
  virtual ~IConnMLSynchronizer() = default;
  // One ConML sync session for a phone of `deviceLevel`; `newMmsStore` selects the phone's
  // newer MMS store. ORB_E_CONML_UNUSABLE (0x80700508) when the phone cannot be used over
  // ConML (the caller falls back to SyncML).
  virtual HRESULT RunStoreSession(DWORD deviceLevel, ConnMLPackageNotify& transport,
                                  ConnMLCmdNotify* store, bool newMmsStore) = 0;
  // The file synchronisation with the store's file system handler; `optionsHigh` is the high
  // word of the synchronisation's options.
  virtual HRESULT RunFileSync(IFileSystemHandler& files, ConnMLPackageNotify& transport,
                              ConnMLCmdNotify* store, DWORD mediaCode, DWORD optionsHigh) = 0;
};

// The back-ends of the shipped component, made by the shell. A null member leaves that part
// unserved (no store handler initialises; ConML runs fail with ORB_E_UNEXPECTED).
struct BackendServices {
  std::shared_ptr<IStoreBackendFactory> stores;
  std::shared_ptr<IConnMLSynchronizer> connML;
};

}  // namespace orbpim
