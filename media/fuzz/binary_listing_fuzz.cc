// Fuzz target of the binary folder listing and of the XML folder listing: any bytes are
// read or refused without a crash, and no listed path leaves the folder that was listed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "media/folder_listing.h"

namespace {

void CheckBelow(const std::u16string& path, std::u16string_view top) {
  if (path.compare(0, top.size(), top) != 0) __builtin_trap();
  if (path.find(u"\\..") != std::u16string::npos || path.find(u'/') != std::u16string::npos)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::u16string_view kTop = u"E:\\Music";
  orbpim::ListingPhone phone;
  phone.platformLevel = 25;
  phone.metadataCommand = true;
  phone.phoneTimeIsUtc = true;
  std::vector<orbpim::DeviceFolder> folders;
  if (SUCCEEDED(orbpim::ReadBinaryListing(std::span(data, size), kTop, phone, &folders))) {
    for (const orbpim::DeviceFolder& folder : folders) {
      CheckBelow(folder.path, kTop);
      if (folder.files.empty()) __builtin_trap();
      for (const orbpim::ListedFile& file : folder.files)
        if (!orbpim::IsSafeListedName(file.name, false)) __builtin_trap();
    }
  }
  std::vector<orbpim::ListedFile> files;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (SUCCEEDED(orbpim::ParseFolderListing(text, kTop, phone, &folders, &files))) {
    for (const orbpim::DeviceFolder& folder : folders) CheckBelow(folder.path, kTop);
    for (const orbpim::ListedFile& file : files)
      if (!orbpim::IsSafeListedName(file.name, false)) __builtin_trap();
  }
  return 0;
}
