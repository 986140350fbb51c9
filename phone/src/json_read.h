// Reading profile JSON: every reader throws ProfileError naming what is wrong.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "phone/faults.h"
#include "phone/profile.h"

namespace phone::json_read {

using Json = nlohmann::json;

struct ProfileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A number given as a JSON number or as a decimal or "0x" hexadecimal text, at most `max`.
std::uint64_t Number(const Json& v, const std::string& what, std::uint64_t max);
// A UTF-8 text as UTF-16.
std::u16string Text(const Json& v, const std::string& what);
// A text or a list of texts.
std::vector<std::u16string> TextList(const Json& v, const std::string& what);
// Bytes as hexadecimal digit pairs, and back.
std::string Hex(const std::vector<BYTE>& bytes);
// A text of hexadecimal digit pairs as bytes.
std::vector<BYTE> HexBytes(const Json& v, const std::string& what);
// An item's or file's content: "content" (UTF-8 text), "contentHex", "contentFile" (a path
// relative to `baseDirectory`) or only "size" (made-up bytes), at most the layer's body size.
std::vector<BYTE> Content(const Json& v, const std::string& baseDirectory,
                          const std::string& what);
// Where a profile's file contents are read from: "contentFile" relative to `base`, "sample"
// from the samples folder (empty: the profile names none).
struct FileSources {
  std::string base;
  std::string samples;
};
inline constexpr int kMaxFolderDepth = 64;
// The drives of a file tree, one file, a file's metadata (profile form, phone/profiles/README.md).
std::vector<PhoneDrive> Drives(const Json& v, const FileSources& sources);
PhoneFile File(const Json& v, const FileSources& sources, const std::string& what);
FileMetadata Metadata(const Json& v, const std::string& what);
// One fault rule from its JSON object.
FaultRule Fault(const Json& v);

}  // namespace phone::json_read
