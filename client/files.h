// Reading the files a user names and writing the client's own: whole files, written beside
// their place and renamed into it, so a reader never sees half a file and a link planted at
// the name is replaced, not followed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace orbclient {

// The file's bytes; nullopt when it cannot be read or is larger than `limit` bytes (*why
// says which, when given).
std::optional<std::vector<BYTE>> ReadFileBytes(const std::filesystem::path& path,
                                               std::size_t limit = std::size_t(64) << 20,
                                               std::string* why = nullptr);

// Writes `bytes` as the file `path` (replaced whole). False, with the reason in *why.
bool WriteFileWhole(const std::filesystem::path& path, std::string_view bytes, std::string* why);

// Creates `folder` (and its parents) unless it exists as a folder; a link or a file there
// is refused. False, with the reason in *why.
bool MakeFolder(const std::filesystem::path& folder, std::string* why);

}  // namespace orbclient
