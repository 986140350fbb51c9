// The handlers whose items are vCards (contacts, contact groups): while their database is open
// they hold one reference on the converter library, so it stays loaded for their parses.
#pragma once

#include <span>

#include "blob_handlers.h"

namespace orbpim {

class CVCardBlobDBHandler : public CBlobDBHandler {
 public:
  ~CVCardBlobDBHandler() override;

  // Opens the database, then takes a converter reference; when that fails the database is
  // closed again and the converter's code returned.
  HRESULT Open(const char16_t* path) override;
  // Closes the database and gives back the reference this handler holds: ORB_E_NOT_READY
  // (0x80100004) when it holds none (closed twice, or never opened), so it never gives back
  // another handler's reference.
  HRESULT Close() override;

 protected:
  using CBlobDBHandler::CBlobDBHandler;

 private:
  bool holdsConverter_ = false;
};

}  // namespace orbpim
