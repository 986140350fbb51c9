// The request handler of the phone's ConML side (conml_handler.cc).
#pragma once

#include <memory>

#include "phone/sim_phone.h"

namespace phone {

// Answers the "SYNC:" commands (operations 0x30 and 0x22) and takes the batch files of
// creates and replaces (operation 0x22 with a file name). One per phone: it holds the state
// of the phone's one ConML session.
std::shared_ptr<RequestHandler> MakeConmlHandler();

}  // namespace phone
