/*
 * Maps a kernel object's UTF-16 name to a file in a per-user runtime folder and uses flock on such
 * a file as a lock between processes. FileLock::Open encodes the name, then OpenRuntimeFile picks
 * and checks the folder before it opens the file. No table is shared: processes meet only because
 * equal names and equal environment settings give the same path.
 */
#include "file_lock.h"

#include "../posix/posix_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace platform::sync {
namespace {

using posix::RobustFlock;
using posix::RobustOpen;
using posix::Win32ErrorFromErrno;

// Keeps the whole file name well under NAME_MAX (255) with the prefix and the hash.
constexpr std::size_t kMaxEncoded = 160;


// Creates the folder (mode 0700) unless it exists; it must be a real folder of ours, not a
// link or someone else's folder planted at a predictable path.
DWORD EnsureDirectory(const std::string& dir) {
  // An existing entry passes here whatever it is, so the checks below must follow. lstat sees a
  // link itself, where stat would report its target.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Win32ErrorFromErrno(errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}



std::uint64_t Fnv1a64(std::u16string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (char16_t c : s) {
    // Low byte first, by shifts, so the hash does not depend on the machine's byte order.
    for (int shift = 0; shift < 16; shift += 8) {
      h ^= (static_cast<unsigned>(c) >> shift) & 0xFFu;
      h *= 1099511628211ull;
    }
  }
  return h;
}

}  // namespace

std::string RuntimeDirectory() {
  if (const char* dir = std::getenv("ORB_RUNTIME_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    return std::string(xdg) + "/orbpim";
  }
  return "/tmp/orbpim-" + std::to_string(::geteuid());
}

std::string LockFileName(std::u16string_view name) { return ObjectFileName("mutex-", name); }

std::string ObjectFileName(std::string_view prefix, std::u16string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char16_t c : name) {
    bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                 c == u'-' || c == u'_' || c == u'.';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // Highest four bits first: '/' is 0x002F and becomes %002F.
      for (int shift = 12; shift >= 0; shift -= 4) encoded += kHex[(c >> shift) & 0xF];
    }
  }
  if (encoded.size() > kMaxEncoded) {
    // The cut may split a %XXXX group, which is harmless as nothing here decodes names. The result
    // is 160 + 1 + 16 = 177 characters plus the prefix.
    encoded.resize(kMaxEncoded);
    encoded += '~';
    std::uint64_t h = Fnv1a64(name);
    for (int shift = 60; shift >= 0; shift -= 4) encoded += kHex[(h >> shift) & 0xF];
  }
  return std::string(prefix) + encoded;
}

int OpenRuntimeFile(const std::string& fileName, bool create, DWORD* error) {
  std::string dir = RuntimeDirectory();
  if (DWORD e = EnsureDirectory(dir); e != ERROR_SUCCESS) {
    *error = e;
    return -1;
  }
  std::string path = dir + "/" + fileName;
  // Without O_CLOEXEC a program started by exec would inherit the open description and could keep
  // its flock alive.
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = RobustOpen(path.c_str(), flags, 0600);
  if (fd < 0) {
    *error = (!create && errno == ENOENT) ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno);
    return -1;
  }
  return fd;
}

std::unique_ptr<FileLock> FileLock::Open(std::u16string_view name, DWORD* error) {
  int fd = OpenRuntimeFile(LockFileName(name), true, error);
  if (fd < 0) return nullptr;
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() { ::close(fd_); }

// flock does not count: locking again through fd_ succeeds, and one Unlock releases it.
bool FileLock::TryLock() { return RobustFlock(fd_, LOCK_EX | LOCK_NB) == 0; }

void FileLock::Unlock() { RobustFlock(fd_, LOCK_UN); }

}  // namespace platform::sync
