/*
 * Ties one converter reference to an open vCard database: Open takes it last, and Close or the
 * destructor gives it back.
 */
#include "vcard_blob_handler.h"

#include "versit_converter.h"
#include "orbpim/result_codes.h"

namespace orbpim {

CVCardBlobDBHandler::~CVCardBlobDBHandler() {
  if (holdsConverter_) Close();
}

HRESULT CVCardBlobDBHandler::Open(const char16_t* path) {
  HRESULT hr = CBlobDBHandler::Open(path);
  if (FAILED(hr)) return hr;
  hr = VcInitialize(kConverterFlags, 0);
  if (FAILED(hr)) {
    CloseDatabase();
    return hr;
  }
  holdsConverter_ = true;
  return S_OK;
}

HRESULT CVCardBlobDBHandler::Close() {
  CloseDatabase();
  if (!holdsConverter_) return ORB_E_NOT_READY;
  // Cleared before the call, so a failing VcTerminate is not repeated.
  holdsConverter_ = false;
  return VcTerminate(0);
}

}  // namespace orbpim
