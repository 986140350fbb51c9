#include "backends.h"

#include <memory>
#include <new>

#include "access/access_classes.h"
#include "conml/conml_handler.h"
#include "conml/conml_store.h"
#include "media/file_system_handler.h"
#include "media/metadata_extract.h"
#include "syncml/syncml_store.h"

namespace orbpim {
namespace {

// Which back-end serves a handler's store is decided by the handler (COrbPIMDataStoreHandler);
// this factory only makes them. A kind not yet built here gives null, which the handler
// reports as ORB_E_OUT_OF_MEMORY like any back-end it could not make. Every ConML store gets
// the media metadata codec; only the media files store uses it.
class ShippedBackendFactory final : public IStoreBackendFactory {
 public:
  std::unique_ptr<IConnMLStoreBackend> CreateConnMLStore() override {
    return std::unique_ptr<IConnMLStoreBackend>(new (std::nothrow) COrbPIMDataStoreConnML(
        ProcessUserSession(), SystemSessionPlatform(), &SharedMediaMetadataCodec()));
  }
  std::unique_ptr<ISyncMLStoreBackend> CreateSyncMLStore() override {
    return std::unique_ptr<ISyncMLStoreBackend>(new (std::nothrow) COrbPIMDataStoreSyncML());
  }
  std::unique_ptr<IFileSystemHandler> CreateFileSystemHandler() override {
    return std::unique_ptr<IFileSystemHandler>(new (std::nothrow) CFileSystemHandler());
  }
};

}  // namespace

BackendServices ShippedBackends() {
  BackendServices b;
  b.stores = std::make_shared<ShippedBackendFactory>();
  b.connML = MakeConnMLSynchronizer();
  return b;
}

HRESULT CreateShippedAccessHandler(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  BackendServices backends;
  try {
    backends = ShippedBackends();
  } catch (const std::bad_alloc&) {
    if (ppv != nullptr) *ppv = nullptr;
    return E_OUTOFMEMORY;
  }
  return CreateAccessHandler(outer, riid, ppv, std::move(backends));
}

}  // namespace orbpim
