// Fuzz target of the phone's folder documents: any bytes are read or refused without a
// crash, and a folder name read never holds a backslash (it would split the folder path).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "conml/folder_help.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string name;
  std::u16string text;
  if (FAILED(orbpim::CConMLFolderHelp::ParseFolderDocument(std::span(data, size), &name, &text)))
    return 0;
  if (name.find(u'\\') != std::u16string::npos || !platform::IsWellFormedUtf16(text))
    __builtin_trap();
  return 0;
}
