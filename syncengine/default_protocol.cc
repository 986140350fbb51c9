/*
 * Supplies the protocol factory that makes a new SyncMLSession per call.
 */
#include "protocol.h"
#include "syncml_session.h"

namespace syncengine {

ProtocolFactory DefaultProtocolFactory() {
  return [] { return std::make_unique<SyncMLSession>(); };
}

}  // namespace syncengine
