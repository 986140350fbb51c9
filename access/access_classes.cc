/*
 * Makes an access handler for a class factory, using the default services with the caller's store
 * back-ends and ConML synchroniser moved in.
 */
#include "access/access_classes.h"

#include <new>

#include "access_handler.h"

namespace orbpim {

HRESULT CreateAccessHandler(IUnknown* outer, REFIID riid, void** ppv,
                            BackendServices backends) noexcept {
  AccessServices services;
  try {
    services = DefaultAccessServices();
    services.backends = std::move(backends.stores);
    services.connML = std::move(backends.connML);
  } catch (const std::bad_alloc&) {
    // Being noexcept, the function must turn a failed allocation into a result code.
    if (ppv != nullptr) *ppv = nullptr;
    return E_OUTOFMEMORY;
  }
  return CreateComInstance<COrbPIMAccessHandler>(outer, riid, ppv, std::move(services));
}

}  // namespace orbpim
