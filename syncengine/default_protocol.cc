#include "protocol.h"

namespace syncengine {

namespace {

// Stands in until the SyncML exchange with the phone is written: the run ends at once, and
// its result says why, so no caller mistakes it for a synchronisation that happened.
class NoExchange final : public SyncSessionProtocol {
 public:
  HRESULT Run(SyncRunContext&) override { return SYNCENGINE_E_NO_PROTOCOL; }
};

}  // namespace

ProtocolFactory DefaultProtocolFactory() {
  return [] { return std::make_unique<NoExchange>(); };
}

}  // namespace syncengine
