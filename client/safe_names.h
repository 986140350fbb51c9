// File names made from item data (a note's first line, a folder of the phone, a device id).
// The text is the phone's: it may hold separators, "..", control characters or nothing at
// all, and must still give one plain name inside the folder it is written to.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace orbclient {

// One file name for `text`: path separators, control characters and the characters other
// file systems refuse become "_", leading and trailing dots and spaces are dropped (so ".."
// and hidden names cannot come out), invalid UTF-8 is replaced, and the name is cut to 80
// characters. An empty result gives `fallback` (itself taken as it is: a name of our own).
std::string SafeFileName(std::string_view text, std::string_view fallback);

// Names unique within one folder: a stem given again comes back as "stem (2)", "stem (3)",
// ... Names differing only in ASCII case count as the same (some file systems do).
class UniqueNames {
 public:
  // `stem` should come from SafeFileName; `extension` includes its dot (".txt") or is empty.
  std::string Take(const std::string& stem, const std::string& extension);

 private:
  std::set<std::string> taken_;  // lower-cased
};

}  // namespace orbclient
