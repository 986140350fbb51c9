/*
 * Reads and writes whole files and creates folders, taking filesystem errors through error_code
 * and returning them as a failure with a reason. The three functions share no state. Each tests
 * `why` before filling it, so a caller may pass null.
 */
#include "files.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace orbclient {

namespace fs = std::filesystem;

std::optional<std::vector<BYTE>> ReadFileBytes(const fs::path& path, std::size_t limit,
                                               std::string* why) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    if (why) *why = fs::exists(path, ec) ? "not a regular file" : "no such file";
    return std::nullopt;
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  // Tested before reading, so an oversized file is refused without being loaded; exactly `limit`
  // bytes still pass.
  if (ec || size > limit) {
    if (why) *why = ec ? ec.message() : "larger than " + std::to_string(limit) + " bytes";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (why) *why = "cannot be opened for reading";
    return std::nullopt;
  }
  std::vector<BYTE> bytes(std::istreambuf_iterator<char>(in), {});
  // The file can grow after file_size looked at it, so the count really read is held to the same
  // limit.
  if (in.bad() || bytes.size() > limit) {
    if (why) *why = in.bad() ? "reading failed" : "it grew while it was read";
    return std::nullopt;
  }
  return bytes;
}

bool WriteFileWhole(const fs::path& path, std::string_view bytes, std::string* why) {
  // In the target's own folder because rename cannot cross filesystems; process 41 writing a.vcf
  // uses .a.vcf.tmp-41.
  const fs::path temp =
      path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(temp, ec);  // a leftover of a run that died, never followed if it is a link
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      if (why) *why = "writing " + temp.string() + " failed";
      fs::remove(temp, ec);
      return false;
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    // The message is built first because the remove below overwrites ec.
    if (why) *why = "renaming " + temp.string() + " failed: " + ec.message();
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

bool MakeFolder(const fs::path& folder, std::string* why) {
  std::error_code ec;
  // Looks at the link itself, so even a link to a folder is no directory here and is refused
  // below.
  const fs::file_status st = fs::symlink_status(folder, ec);
  if (fs::is_directory(st)) return true;
  if (fs::exists(st)) {
    if (why) *why = folder.string() + " exists and is not a folder";
    return false;
  }
  fs::create_directories(folder, ec);
  if (ec) {
    if (why) *why = "creating " + folder.string() + " failed: " + ec.message();
    return false;
  }
  return true;
}

}  // namespace orbclient
