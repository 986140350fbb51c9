#include "access/access_classes.h"

#include "access_handler.h"

namespace orbpim {

HRESULT CreateAccessHandler(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  return CreateComInstance<COrbPIMAccessHandler>(outer, riid, ppv);
}

}  // namespace orbpim
