// The cross-process part of a named mutex: an flock() lock on the file
// <runtime folder>/mutex-<encoded name>. flock locks belong to an open file description,
// so the one in-process object of a name holds the file open and takes the lock only
// while some thread of this process owns the mutex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform::sync {

class FileLock {
 public:
  // Opens (creating if needed) the lock file for the mutex `name`, creating the runtime
  // folder too. Null with *error (ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ...) when
  // the folder or the file cannot be used.
  static std::unique_ptr<FileLock> Open(std::u16string_view name, DWORD* error);

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // closing the file also drops the lock

  // Takes the lock without blocking; false while another process (or another open of
  // the same file) holds it.
  bool TryLock();
  void Unlock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The runtime folder: $ORB_RUNTIME_DIR, else $XDG_RUNTIME_DIR/orbpim, else /tmp/orbpim-<uid>.
std::string RuntimeDirectory();

// The lock file's name inside the runtime folder for the mutex `name`: "mutex-" and the
// name with every character other than ASCII letters, digits, '-', '_' and '.' written
// as %XXXX (its UTF-16 unit in hex). A name too long for one file name keeps a prefix
// and ends in '~' and a 64-bit hash of the whole name. Never contains '/'.
std::string LockFileName(std::u16string_view name);

}  // namespace platform::sync
