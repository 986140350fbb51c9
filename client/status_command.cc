/*
 * Prints the mask of supported stores, then tries to get a data store handler for each known store
 * in that mask and prints "handler ready" or the failure code. Only a failed mask query fails the
 * run; a store without a handler is just reported.
 */
#include <cstdio>

#include "commands.h"
#include "store_access.h"

namespace orbclient {

int RunStatus(ClientSession& session) {
  DWORD stores = 0;
  if (HRESULT hr = session.handler().PIMGetSupportedDataStores(0, &stores); FAILED(hr))
    return Fail("PIMGetSupportedDataStores", hr);
  std::printf("supported data stores: 0x%X\n", static_cast<unsigned>(stores));
  for (const StoreName& store : kStores) {
    if ((stores & store.id) == 0) continue;
    HRESULT hr = S_OK;
    platform::ComPtr<IOrbPIMDataStoreHandler> handler =
        StoreHandler(session.handler(), store.id, &hr);
    if (handler) {
      std::printf("  0x%05X %s: handler ready\n", static_cast<unsigned>(store.id), store.text);
    } else {
      std::printf("  0x%05X %s: no handler (%s)\n", static_cast<unsigned>(store.id), store.text,
                  Hex(hr).c_str());
    }
  }
  return kExitDone;
}

}  // namespace orbclient
