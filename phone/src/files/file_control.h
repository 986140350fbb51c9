// The {"files": ...} control message: the phone's user adds, changes and removes files and
// folders, takes the memory card out or puts it back, or asks for the whole tree
// (docs/phone-protocol.md gives the forms).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "phone/file_tree.h"

namespace phone {

// S_OK with the reply text, or the tree's code with a message; throws for a message it does
// not understand.
HRESULT FilesControl(FileTree& files, const nlohmann::json& message, std::string* reply);

}  // namespace phone
