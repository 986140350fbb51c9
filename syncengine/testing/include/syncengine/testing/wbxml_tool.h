// libwbxml2's own command-line converter, for tests that check that the WBXML the engine
// writes is what the library's tool reads.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace syncengine_test {

// Runs `tool` (the wbxml2xml program) on `wbxml`; true with the XML it wrote in `xml`, false
// when it refused the document. Uses a temporary folder of its own and removes it.
inline bool Wbxml2Xml(const char* tool, std::span<const std::uint8_t> wbxml,
                      std::vector<std::uint8_t>& xml) {
  static int counter = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("wbxml2xml_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
  std::filesystem::create_directories(dir);
  const auto in = dir / "message.wbxml";
  const auto out = dir / "message.xml";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(wbxml.data()), static_cast<std::streamsize>(wbxml.size()));
  const std::string command = std::string(tool) + " -m 0 -o '" + out.string() + "' '" +
                              in.string() + "' > /dev/null 2>&1";
  const bool ok = std::system(command.c_str()) == 0;
  if (ok) {
    std::ifstream file(out, std::ios::binary);
    xml.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove_all(dir);
  return ok;
}

}  // namespace syncengine_test
