// Fuzz target of the registry's hive files, which any process of the user may have written
// (or damaged): any text is read or refused without a crash, and a hive that is read writes
// out to a file that reads back with the same content.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "registry_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace registry = platform::registry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto tree = registry::TreeFromJson(text, &why);
  if (!tree) return 0;
  const std::string written = registry::TreeToJson(*tree);
  const auto again = registry::TreeFromJson(written, &why);
  if (!again || !registry::SameContent(tree->root, again->root)) __builtin_trap();
  return 0;
}
