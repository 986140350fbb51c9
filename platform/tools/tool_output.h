// Output of the build's host tools: a file is written whole or not at all, so an interrupted
// build never leaves a half-written output that a later build would take as up to date.
#pragma once

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orbtools {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void WriteAtomically(const std::string& path, std::string_view bytes) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw Error("cannot write " + temp);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    throw Error("cannot rename " + temp + " to " + path);
  }
}

}  // namespace orbtools
