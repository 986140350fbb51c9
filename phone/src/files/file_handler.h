// The phone's file requests (docs/phone-files.md): folder listings, "LISTP:-:" and
// "METADATA:" commands, whole and partial file reads, deletes, drive probes and folder
// creation, answered from the phone's file tree.
#pragma once

#include <memory>

#include "phone/sim_phone.h"

namespace phone {

std::shared_ptr<RequestHandler> MakeFileHandler();

// A file written to the phone (operation 0x22 without content type: the request's name in
// the target folder). The ConML side takes these requests, since its batch files arrive so.
// S_OK, or the code FileTree::Write gives.
HRESULT WriteRequestedFile(const connectivity::PhoneRequest& request, PhoneContext& context,
                           std::u16string* path);

}  // namespace phone
