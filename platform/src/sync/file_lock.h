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

// The name of an object's file inside the runtime folder: `prefix` ("mutex-", "event-")
// and the name with every character other than ASCII letters, digits, '-', '_' and '.'
// written as %XXXX (its UTF-16 unit in hex). A name too long for one file name keeps a
// prefix and ends in '~' and a 64-bit hash of the whole name. Never contains '/'.
std::string ObjectFileName(std::string_view prefix, std::u16string_view name);
// The lock file's name of the mutex `name`: ObjectFileName("mutex-", name).
std::string LockFileName(std::u16string_view name);

// Opens the file `fileName` (from ObjectFileName) in the runtime folder for reading and
// writing, creating the folder (mode 0700, which must be a real folder of this user) and,
// when `create` is set, the file (mode 0600). Returns the descriptor (close-on-exec), or -1
// with *error: ERROR_FILE_NOT_FOUND when the file does not exist and `create` is clear,
// ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ERROR_NOT_ENOUGH_MEMORY.
int OpenRuntimeFile(const std::string& fileName, bool create, DWORD* error);

}  // namespace platform::sync
